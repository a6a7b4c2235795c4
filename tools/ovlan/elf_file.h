// ELF64 little-endian x86-64 files read through a bounded view: the header,
// program headers, section headers, the symbol table and RELA relocations.
// Every offset and count comes from the file and is checked before use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

namespace ovlan::elf {

inline constexpr uint16_t ET_REL = 1;
inline constexpr uint16_t ET_EXEC = 2;
inline constexpr uint16_t ET_DYN = 3;
inline constexpr uint16_t EM_X86_64 = 62;

inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PF_X = 1;
inline constexpr uint32_t PF_W = 2;
inline constexpr uint32_t PF_R = 4;

inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint64_t SHF_WRITE = 1;
inline constexpr uint64_t SHF_ALLOC = 2;
inline constexpr uint64_t SHF_EXECINSTR = 4;
inline constexpr uint64_t SHF_INFO_LINK = 0x40;

inline constexpr uint16_t SHN_UNDEF = 0;
inline constexpr uint16_t SHN_ABS = 0xFFF1;

inline constexpr uint8_t STB_GLOBAL = 1;
inline constexpr uint8_t STT_OBJECT = 1;
inline constexpr uint8_t STT_SECTION = 3;
inline constexpr uint8_t STV_HIDDEN = 2;

inline constexpr uint32_t R_X86_64_NONE = 0;
inline constexpr uint32_t R_X86_64_64 = 1;
inline constexpr uint32_t R_X86_64_PC32 = 2;
inline constexpr uint32_t R_X86_64_PLT32 = 4;
inline constexpr uint32_t R_X86_64_32 = 10;
inline constexpr uint32_t R_X86_64_32S = 11;
inline constexpr uint32_t R_X86_64_PC16 = 13;
inline constexpr uint32_t R_X86_64_PC8 = 15;
inline constexpr uint32_t R_X86_64_PC64 = 24;
inline constexpr uint32_t R_X86_64_GOTPC32 = 26;
inline constexpr uint32_t R_X86_64_GOTPC64 = 29;

inline constexpr size_t ehdr_size = 64;
inline constexpr size_t phdr_size = 56;
inline constexpr size_t shdr_size = 64;
inline constexpr size_t sym_size = 24;
inline constexpr size_t rela_size = 24;

// Offsets in the ELF header that the packer rewrites in its copy.
inline constexpr size_t e_shoff_at = 40;
inline constexpr size_t e_shentsize_at = 58;
inline constexpr size_t e_shnum_at = 60;
inline constexpr size_t e_shstrndx_at = 62;

struct Header {
    uint16_t type = 0;
    uint16_t machine = 0;
    uint64_t entry = 0;
    uint64_t phoff = 0;
    uint64_t shoff = 0;
    uint16_t phnum = 0;
    uint16_t shnum = 0;
    uint16_t shstrndx = 0;
};

struct Segment {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
    uint64_t align = 0;
};

struct Section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t entsize = 0;
};

struct Symbol {
    std::string name;
    uint64_t value = 0;
    uint64_t size = 0;
    uint16_t shndx = 0;
    uint8_t info = 0;
};

struct Rela {
    uint64_t offset = 0;
    uint32_t type = 0;
    uint32_t symbol = 0;
    int64_t addend = 0;
};

// A parsed ELF64 file. The bytes stay owned by the caller and must outlive it.
class File {
public:
    // Checks the identification (ELF64, little-endian, version 1, x86-64)
    // and that every program and section header lies inside the file.
    static std::optional<File> parse(ByteView bytes, std::string* error);

    ByteView bytes() const { return bytes_; }
    const Header& header() const { return header_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<Section>& sections() const { return sections_; }

    // The contents of a section that occupies file bytes (checked at parse).
    ByteView contents(const Section& s) const;
    // The symbols of the first symbol table (none when the file has none).
    bool symbols(std::vector<Symbol>* out, std::string* error) const;
    // The symbols of one symbol table, such as the one a relocation section links to.
    bool symbols(const Section& table, std::vector<Symbol>* out, std::string* error) const;
    bool relocations(const Section& rela, std::vector<Rela>* out, std::string* error) const;
    // Value of a defined symbol of .symtab.
    std::optional<uint64_t> symbol_value(const std::string& name) const;
    const Section* section_named(const std::string& name) const;

private:
    ByteView bytes_;
    Header header_;
    std::vector<Segment> segments_;
    std::vector<Section> sections_;
};

// Bytes of the PT_LOAD segments laid out by virtual address from `base`: the
// result covers [base, base + size) with file bytes where segments have
// them and zeros elsewhere. Fails when a segment's bytes fall outside.
bool flatten_segments(const File& file, uint64_t base, uint64_t size, std::vector<uint8_t>* out,
                      std::string* error);

} // namespace ovlan::elf
