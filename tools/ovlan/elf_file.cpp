/*
 * Decodes ELF64 structures field by field at fixed offsets out of a borrowed byte view. Parsing
 * checks the header tables, the file ranges of PT_LOAD segments and the ranges of sections once,
 * and the later accessors and the segment flattener build on those checks. Symbols and relocations
 * are not cached: each call validates its table's entry size and decodes it anew. Failures come
 * back as false or an empty optional, mostly with a text in the error argument.
 */
#include "elf_file.h"

#include <algorithm>

#include "hex.h"

namespace ovlan::elf {
namespace {

bool fail(std::string* error, std::string text)
{
    *error = std::move(text);
    return false;
}

// A NUL-terminated name inside a string table, bounded by the table.
bool read_name(ByteView table, uint32_t offset, std::string* out)
{
    if (offset >= table.size)
        return false;
    size_t end = offset;
    while (end < table.size && table.data[end] != 0)
        end++;
    // Reaching the table's end means that no NUL was found, and the name is refused rather than
    // cut. In a table of the five bytes 0, a, b, c, 0, offset 1 stops at end 4 and gives three
    // characters, while offset 5 already fails the first test.
    if (end == table.size)
        return false;
    out->assign(reinterpret_cast<const char*>(table.data + offset), end - offset);
    return true;
}

} // namespace

std::optional<File> File::parse(ByteView bytes, std::string* error)
{
    File f;
    f.bytes_ = bytes;
    uint32_t magic = 0;
    // The bytes 7F 'E' 'L' 'F' form this number in little-endian order. The size test covers the
    // whole header, which is why the reads at fixed offsets below ignore their results.
    if (!bytes.read(0, &magic) || magic != 0x464C457Fu || bytes.size < ehdr_size) {
        *error = "not an ELF file";
        return std::nullopt;
    }
    // These identification bytes are the class, the data encoding and the version. The offsets and
    // widths used below hold for ELF64 alone.
    if (bytes.data[4] != 2 || bytes.data[5] != 1 || bytes.data[6] != 1) {
        *error = "not a little-endian ELF64 file of version 1";
        return std::nullopt;
    }
    Header& h = f.header_;
    uint16_t phentsize = 0, shentsize = 0;
    bytes.read(16, &h.type);
    bytes.read(18, &h.machine);
    bytes.read(24, &h.entry);
    bytes.read(32, &h.phoff);
    bytes.read(40, &h.shoff);
    bytes.read(54, &phentsize);
    bytes.read(56, &h.phnum);
    bytes.read(58, &shentsize);
    bytes.read(60, &h.shnum);
    bytes.read(62, &h.shstrndx);
    if (h.machine != EM_X86_64) {
        *error = "not an x86-64 ELF file (e_machine " + std::to_string(h.machine) + ")";
        return std::nullopt;
    }
    // The whole table is checked as one range, so the loop below can take each entry without a
    // further test. The entry size must match exactly because the loop steps by phdr_size. With no
    // entries the offset and entry size mean nothing and are not examined.
    if (h.phnum != 0 && (phentsize != phdr_size || !bytes.has(h.phoff, size_t{h.phnum} * phdr_size))) {
        *error = "program headers lie outside the file or have a wrong entry size";
        return std::nullopt;
    }
    if (h.shnum != 0 && (shentsize != shdr_size || !bytes.has(h.shoff, size_t{h.shnum} * shdr_size))) {
        *error = "section headers lie outside the file or have a wrong entry size";
        return std::nullopt;
    }
    for (size_t i = 0; i < h.phnum; i++) {
        ByteView p = bytes.sub(h.phoff + i * phdr_size, phdr_size);
        Segment s;
        p.read(0, &s.type);
        p.read(4, &s.flags);
        p.read(8, &s.offset);
        p.read(16, &s.vaddr);
        p.read(24, &s.paddr);
        p.read(32, &s.filesz);
        p.read(40, &s.memsz);
        p.read(48, &s.align);
        // Other segment types are kept with an unchecked file range, so code that wants their
        // bytes must check it first.
        if (s.type == PT_LOAD && !bytes.has(s.offset, s.filesz)) {
            *error = "PT_LOAD segment " + std::to_string(i) + " has file bytes outside the file";
            return std::nullopt;
        }
        f.segments_.push_back(s);
    }
    // Names must wait: the section holding them can come anywhere in the table. This list runs
    // parallel to sections_, index by index.
    std::vector<uint32_t> name_offsets;
    for (size_t i = 0; i < h.shnum; i++) {
        ByteView p = bytes.sub(h.shoff + i * shdr_size, shdr_size);
        Section s;
        uint32_t name = 0;
        p.read(0, &name);
        p.read(4, &s.type);
        p.read(8, &s.flags);
        p.read(16, &s.addr);
        p.read(24, &s.offset);
        p.read(32, &s.size);
        p.read(40, &s.link);
        p.read(44, &s.info);
        p.read(56, &s.entsize);
        // A NOBITS section has a size but occupies no file bytes, and type 0 marks an unused
        // entry, so their ranges may point past the file.
        if (s.type != SHT_NOBITS && s.type != 0 && !bytes.has(s.offset, s.size)) {
            *error = "section " + std::to_string(i) + " has bytes outside the file";
            return std::nullopt;
        }
        name_offsets.push_back(name);
        f.sections_.push_back(s);
    }
    if (h.shnum != 0) {
        // The index is compared with the count before it is used on sections_.
        if (h.shstrndx >= h.shnum || f.sections_[h.shstrndx].type != SHT_STRTAB) {
            *error = "the section name table index is invalid";
            return std::nullopt;
        }
        ByteView names = f.contents(f.sections_[h.shstrndx]);
        // Entry 0 is the reserved null section and keeps its empty name.
        for (size_t i = 1; i < h.shnum; i++) {
            if (!read_name(names, name_offsets[i], &f.sections_[i].name)) {
                *error = "section " + std::to_string(i) + " has a name outside the name table";
                return std::nullopt;
            }
        }
    }
    return f;
}

ByteView File::contents(const Section& s) const
{
    // Without this test a .bss section would return whatever unrelated bytes lie at its offset.
    if (s.type == SHT_NOBITS)
        return ByteView();
    return bytes_.sub(s.offset, s.size);
}

bool File::symbols(std::vector<Symbol>* out, std::string* error) const
{
    out->clear();
    for (const Section& s : sections_)
        if (s.type == SHT_SYMTAB)
            return symbols(s, out, error);
    return true;
}

bool File::symbols(const Section& s, std::vector<Symbol>* out, std::string* error) const
{
    out->clear();
    // The whole-multiple test makes the loop below end exactly at the table's end, so each 24-byte
    // entry is complete. The link is range-checked before it indexes sections_.
    if (s.type != SHT_SYMTAB || s.entsize != sym_size || s.size % sym_size != 0 || s.link >= sections_.size() ||
        sections_[s.link].type != SHT_STRTAB)
        return fail(error, "the symbol table " + s.name + " is malformed");
    ByteView table = contents(s);
    ByteView names = contents(sections_[s.link]);
    for (size_t off = 0; off < table.size; off += sym_size) {
        Symbol sym;
        uint32_t name = 0;
        table.read(off, &name);
        table.read(off + 4, &sym.info);
        table.read(off + 6, &sym.shndx);
        table.read(off + 8, &sym.value);
        table.read(off + 16, &sym.size);
        // Name offset 0 means an unnamed symbol, whose name stays empty without a lookup.
        if (name != 0 && !read_name(names, name, &sym.name))
            return fail(error, "a symbol of " + s.name + " has a name outside its string table");
        out->push_back(sym);
    }
    return true;
}

bool File::relocations(const Section& rela, std::vector<Rela>* out, std::string* error) const
{
    out->clear();
    if (rela.type != SHT_RELA || rela.entsize != rela_size || rela.size % rela_size != 0)
        return fail(error, "the relocation section " + rela.name + " is malformed");
    ByteView table = contents(rela);
    for (size_t off = 0; off < table.size; off += rela_size) {
        Rela r;
        uint64_t info = 0, addend = 0;
        table.read(off, &r.offset);
        table.read(off + 8, &info);
        table.read(off + 16, &addend);
        // The info word packs the symbol index into its high half and the type into its low half:
        // 0x0000000500000002 is symbol 5 with type 2.
        r.type = static_cast<uint32_t>(info);
        r.symbol = static_cast<uint32_t>(info >> 32);
        r.addend = static_cast<int64_t>(addend);
        out->push_back(r);
    }
    return true;
}

std::optional<uint64_t> File::symbol_value(const std::string& name) const
{
    std::vector<Symbol> syms;
    std::string error;
    // A malformed symbol table looks the same to the caller as a missing symbol, since the error
    // text is dropped here.
    if (!symbols(&syms, &error))
        return std::nullopt;
    for (const Symbol& s : syms)
        if (s.name == name && s.shndx != SHN_UNDEF)
            return s.value;
    return std::nullopt;
}

const Section* File::section_named(const std::string& name) const
{
    for (const Section& s : sections_)
        if (s.name == name)
            return &s;
    return nullptr;
}

bool flatten_segments(const File& file, uint64_t base, uint64_t size, std::vector<uint8_t>* out,
                      std::string* error)
{
    out->assign(size, 0);
    for (const Segment& s : file.segments()) {
        // Skipped before the range test, so a segment made only of zero-filled memory may lie
        // outside the requested range.
        if (s.type != PT_LOAD || s.filesz == 0)
            continue;
        uint64_t end = 0;
        // Testing the lower bound first keeps the subtraction in the copy from wrapping. With base
        // 0 and size 0x5000, 0x1000 bytes at 0x4000 end at 0x5000 and fit; one byte more fails.
        if (s.vaddr < base || add_overflows(s.vaddr, s.filesz, &end) || end > base + size)
            return fail(error, "a PT_LOAD segment at " + hex(s.vaddr) + " (" + hex(s.filesz) +
                                   " file bytes) lies outside " + hex(base) + "-" + hex(base + size));
        ByteView src = file.bytes().sub(s.offset, s.filesz);
        // Where segments overlap, the later one in the table wins.
        std::copy(src.data, src.data + src.size, out->begin() + static_cast<ptrdiff_t>(s.vaddr - base));
    }
    return true;
}

} // namespace ovlan::elf
