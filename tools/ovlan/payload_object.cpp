/*
 * Compresses the unpacked kernel payload and wraps it, with the values the boot code reads, in an
 * ELF64 relocatable object written byte by byte. make_payload runs first; its frame and size
 * trailer then go to payload_object along with the same plan. The object grows in one buffer: room
 * for the ELF header, the section contents, then the section header table. The ELF header is
 * copied into its room last, because the table's offset is known only then. Symbol values repeat
 * the byte offsets of the constants by hand, so the two lists must be changed together.
 */
#include "payload_object.h"

#include "elf_file.h"
#include "zstd_frame.h"

namespace ovlan {
namespace {

// Appends to a growing little-endian byte buffer.
struct Writer {
    std::vector<uint8_t> bytes;
    // Writes sizeof(T) bytes, lowest first: the uint16_t 0x1234 becomes 34 12. T therefore sets
    // the field's width in the file. Widening to 64 bits first keeps the shifts valid for narrow
    // types.
    template <class T> void put(T v)
    {
        for (size_t i = 0; i < sizeof(T); i++)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    }
    void put_bytes(const std::vector<uint8_t>& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    void align(size_t a)
    {
        while (bytes.size() % a)
            bytes.push_back(0);
    }
};

struct StringTable {
    // Offset 0 must hold the empty string, which ELF uses for "no name"; the first added name thus
    // gets offset 1.
    std::vector<uint8_t> bytes{0};
    uint32_t add(const std::string& s)
    {
        uint32_t at = static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return at;
    }
};

struct SymbolDef {
    const char* name;
    uint16_t section;
    uint64_t value, size;
};

struct SectionDef {
    uint32_t name, type;
    uint64_t flags, offset, size;
    uint32_t link, info;
    uint64_t align, entsize;
};

} // namespace

bool make_payload(const KernelPlan& plan, int level, Payload* payload, std::string* error)
{
    std::vector<uint8_t> unpacked = unpacked_payload(plan);
    if (!compress_frame(view_of(unpacked), level, &payload->bytes, error))
        return false;
    payload->unpacked_size = static_cast<uint32_t>(unpacked.size());
    // The size goes behind the frame, lowest byte first: 0x00123456 is appended as 56 34 12 00.
    // From here on the payload's length includes these four bytes.
    for (int i = 0; i < 4; i++)
        payload->bytes.push_back(static_cast<uint8_t>(payload->unpacked_size >> (8 * i)));
    if (payload->bytes.size() > UINT32_MAX) {
        *error = "the compressed payload exceeds 4 GiB";
        return false;
    }
    return true;
}

std::vector<uint8_t> payload_object(const Payload& payload, const KernelPlan& plan, const std::string& banner)
{
    // The values are the indexes in the section header table, which symbols, sh_link and
    // e_shstrndx refer to; count comes last and so equals the number of sections.
    enum : uint16_t { sec_null, sec_payload, sec_constants, sec_stack_note, sec_symtab, sec_strtab, sec_shstrtab, count };

    Writer constants;
    // Five 8-byte values take offsets 0 to 39 and two 4-byte values 40 to 47, so the banner starts
    // at 48. The table of symbols below relies on these offsets and widths.
    constants.put<uint64_t>(plan.mem_size);
    constants.put<uint64_t>(plan.reloc_limit);
    constants.put<uint64_t>(plan.code_size);
    constants.put<uint64_t>(plan.init_code_offset);
    constants.put<uint64_t>(plan.init_code_size);
    constants.put<uint32_t>(static_cast<uint32_t>(payload.bytes.size()));
    constants.put<uint32_t>(payload.unpacked_size);
    size_t banner_at = constants.bytes.size();
    constants.bytes.insert(constants.bytes.end(), banner.begin(), banner.end());
    constants.bytes.push_back(0);

    const SymbolDef defs[] = {
        {"payload_start", sec_payload, 0, payload.bytes.size()},
        {"kernel_mem_size", sec_constants, 0, 8},
        {"kernel_reloc_limit", sec_constants, 8, 8},
        {"kernel_code_size", sec_constants, 16, 8},
        {"kernel_init_code_offset", sec_constants, 24, 8},
        {"kernel_init_code_size", sec_constants, 32, 8},
        {"payload_compressed_size", sec_constants, 40, 4},
        {"payload_unpacked_size", sec_constants, 44, 4},
        {"kernel_build_banner", sec_constants, banner_at, banner.size() + 1},
    };
    StringTable strtab;
    Writer symtab;
    symtab.bytes.assign(elf::sym_size, 0);  // the null symbol
    for (const SymbolDef& d : defs) {
        symtab.put<uint32_t>(strtab.add(d.name));
        symtab.put<uint8_t>(static_cast<uint8_t>(elf::STB_GLOBAL << 4 | elf::STT_OBJECT));
        symtab.put<uint8_t>(elf::STV_HIDDEN);
        symtab.put<uint16_t>(d.section);
        symtab.put<uint64_t>(d.value);
        symtab.put<uint64_t>(d.size);
    }

    StringTable shstrtab;
    SectionDef sections[count] = {};
    Writer out;
    out.bytes.assign(elf::ehdr_size, 0);
    // Fills in offset, size and alignment, so it has to run after the section's header was
    // assigned as a whole, which would set them back to zero.
    auto place = [&out](SectionDef* s, const std::vector<uint8_t>& data, size_t align) {
        out.align(align);
        s->offset = out.bytes.size();
        s->size = data.size();
        s->align = align;
        out.put_bytes(data);
    };
    sections[sec_payload] = {shstrtab.add(payload_section), elf::SHT_PROGBITS, elf::SHF_ALLOC, 0, 0, 0, 0, 1, 0};
    place(&sections[sec_payload], payload.bytes, 1);
    sections[sec_constants] = {shstrtab.add(constants_section), elf::SHT_PROGBITS, elf::SHF_ALLOC, 0, 0, 0, 0, 8, 0};
    place(&sections[sec_constants], constants.bytes, 8);
    // An empty section of this name without the executable flag tells the linker that the object
    // needs no executable stack.
    sections[sec_stack_note] = {shstrtab.add(".note.GNU-stack"), elf::SHT_PROGBITS, 0, 0, 0, 0, 0, 1, 0};
    place(&sections[sec_stack_note], {}, 1);
    // sh_link names the string table. sh_info is the index of the first symbol that is not local:
    // 1, since only the null symbol precedes the global ones.
    sections[sec_symtab] = {shstrtab.add(".symtab"), elf::SHT_SYMTAB, 0, 0, 0, sec_strtab, 1, 8, elf::sym_size};
    place(&sections[sec_symtab], symtab.bytes, 8);
    sections[sec_strtab] = {shstrtab.add(".strtab"), elf::SHT_STRTAB, 0, 0, 0, 0, 0, 1, 0};
    place(&sections[sec_strtab], strtab.bytes, 1);
    // The table's own name has to be added before place copies the table's bytes, or it would be
    // absent from the file.
    sections[sec_shstrtab].name = shstrtab.add(".shstrtab");
    sections[sec_shstrtab].type = elf::SHT_STRTAB;
    place(&sections[sec_shstrtab], shstrtab.bytes, 1);

    out.align(8);
    uint64_t shoff = out.bytes.size();
    for (const SectionDef& s : sections) {
        out.put<uint32_t>(s.name);
        out.put<uint32_t>(s.type);
        out.put<uint64_t>(s.flags);
        out.put<uint64_t>(0);  // sh_addr
        out.put<uint64_t>(s.offset);
        out.put<uint64_t>(s.size);
        out.put<uint32_t>(s.link);
        out.put<uint32_t>(s.info);
        out.put<uint64_t>(s.align);
        out.put<uint64_t>(s.entsize);
    }

    Writer h;
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    h.bytes.assign(ident, ident + 16);
    h.put<uint16_t>(elf::ET_REL);
    h.put<uint16_t>(elf::EM_X86_64);
    h.put<uint32_t>(1);  // e_version
    h.put<uint64_t>(0);  // e_entry
    h.put<uint64_t>(0);  // e_phoff
    h.put<uint64_t>(shoff);
    h.put<uint32_t>(0);  // e_flags
    h.put<uint16_t>(elf::ehdr_size);
    h.put<uint16_t>(0);  // e_phentsize
    h.put<uint16_t>(0);  // e_phnum
    h.put<uint16_t>(elf::shdr_size);
    h.put<uint16_t>(count);
    h.put<uint16_t>(sec_shstrtab);
    std::copy(h.bytes.begin(), h.bytes.end(), out.bytes.begin());
    return out.bytes;
}

} // namespace ovlan
