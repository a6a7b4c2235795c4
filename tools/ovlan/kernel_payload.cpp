/*
 * Decides whether a kernel ELF file can be carried as the image's payload, and produces the bytes
 * that get compressed. plan_kernel parses the file, checks its segments and entry point, works out
 * sizes relative to the 16 MiB base, collects the relocations, and proves that the later move of
 * the segments destroys nothing still to be read. It fills the KernelPlan step by step, so the
 * plan is complete only when it returns true. unpacked_payload then writes such a plan out as the
 * shortened ELF followed by the two relocation lists.
 */
#include "kernel_payload.h"

#include <algorithm>
#include <map>
#include <optional>

#include "elf_file.h"
#include "hex.h"

namespace ovlan {
namespace {

constexpr uint64_t page_size = 0x1000;

// Returns false so that a caller can write "return refuse(...)". The text is taken by value on
// purpose: several callers pass *error itself, and the copy must exist before *error is
// overwritten with the prefix.
bool refuse(std::string* error, std::string text)
{
    *error = "kernel ELF refused: " + std::move(text);
    return false;
}

struct Range {
    uint64_t start, end;  // [start, end)
    // The last two conditions make an empty range overlap nothing: [5, 5) against [0, 10) passes
    // the first two but has start == end. Touching ranges such as [0, 5) and [5, 10) do not
    // overlap either.
    bool overlaps(const Range& o) const { return start < o.end && o.start < end && start < end && o.start < o.end; }
};

// Checks one PT_LOAD against the placement rules.
bool check_segment(const elf::Segment& s, size_t index, std::string* error)
{
    std::string name = "PT_LOAD segment " + std::to_string(index);
    if (s.align % kernel_segment_alignment != 0)
        return refuse(error, name + ": p_align " + hex(s.align) + " is not a multiple of 2 MiB");
    // Later code subtracts kernel_physical_base from p_paddr without a test of its own; this check
    // keeps those unsigned differences from wrapping.
    if (s.paddr < kernel_physical_base)
        return refuse(error, name + ": p_paddr " + hex(s.paddr) + " lies below 16 MiB");
    // Physical and virtual addresses must differ by one constant for the whole kernel. A segment
    // at 0x1000000 has to be linked at 0xffffffff81000000.
    if (s.vaddr != s.paddr + kernel_virtual_map)
        return refuse(error, name + ": p_vaddr " + hex(s.vaddr) + " is not p_paddr + 0xffffffff80000000");
    if (s.filesz > s.memsz)
        return refuse(error, name + ": p_filesz is larger than p_memsz");
    // The overflow test runs before the comparison, since a wrapped end would look small. Once it
    // passes, the sums of p_paddr with p_memsz or the smaller p_filesz in plan_kernel cannot
    // overflow.
    uint64_t end = 0;
    if (add_overflows(s.paddr, s.memsz, &end) || end > kernel_virtual_range_end)
        return refuse(error, name + ": the kernel must end below " + hex(kernel_virtual_range_end) +
                                 " (physical and virtual offset), it ends at " + hex(end));
    return true;
}

// The PT_LOAD whose file bytes hold [vaddr, vaddr + width), if any.
const elf::Segment* loaded_bytes_at(const elf::File& f, uint64_t vaddr, uint64_t width)
{
    // width <= filesz is tested before filesz - width, which would otherwise wrap, and no sum of
    // vaddr and width is formed. With filesz 0x100 and width 8 the last accepted offset is 0xF8.
    // The zero-filled part beyond p_filesz does not count.
    for (const elf::Segment& s : f.segments())
        if (s.type == elf::PT_LOAD && vaddr >= s.vaddr && width <= s.filesz && vaddr - s.vaddr <= s.filesz - width)
            return &s;
    return nullptr;
}

// Sorts the relocations of the allocated sections into the two lists.
bool collect_relocations(const elf::File& f, RelocationLists* lists, std::string* error)
{
    // Each relocation section names its own symbol table; read each table once.
    std::map<uint32_t, std::vector<elf::Symbol>> tables;
    // Set by a RELA section of any kind, even one for debug information. It separates a kernel
    // linked without its relocations, which would give empty lists and break when moved, from one
    // that has nothing to list.
    bool any_relocation_section = false;
    for (const elf::Section& rs : f.sections()) {
        if (rs.type == elf::SHT_REL)
            return refuse(error, rs.name + ": REL relocations; x86-64 kernels carry RELA relocations");
        if (rs.type != elf::SHT_RELA)
            continue;
        any_relocation_section = true;
        if (rs.flags & elf::SHF_ALLOC)
            return refuse(error, rs.name + ": dynamic relocations; link the kernel as a static executable");
        // Section 0 is the reserved null entry of an ELF file, so an info of 0 names no target.
        if (rs.info == 0 || rs.info >= f.sections().size())
            return refuse(error, rs.name + ": names no section it applies to");
        const elf::Section& target = f.sections()[rs.info];
        if (!(target.flags & elf::SHF_ALLOC))
            continue;  // debug information and other unloaded sections
        if (rs.link >= f.sections().size() || f.sections()[rs.link].type != elf::SHT_SYMTAB)
            return refuse(error, rs.name + ": its symbol table is missing");
        // try_emplace reports through fresh whether the entry is new, so the symbols are read on
        // first use only. std::map does not move its entries, which keeps the reference below
        // valid.
        auto [table, fresh] = tables.try_emplace(rs.link);
        if (fresh && !f.symbols(f.sections()[rs.link], &table->second, error))
            return refuse(error, *error);
        const std::vector<elf::Symbol>& symbols = table->second;
        std::vector<elf::Rela> relas;
        if (!f.relocations(rs, &relas, error))
            return refuse(error, *error);
        for (const elf::Rela& r : relas) {
            // A list that is still null after the switch marks a position-relative type; width is
            // then unused.
            uint64_t width = 0;
            std::vector<uint32_t>* list = nullptr;
            switch (r.type) {
            case elf::R_X86_64_NONE:
            case elf::R_X86_64_GOTPC32:
            case elf::R_X86_64_GOTPC64:
                continue;  // no field, or the distance to the GOT, which moves with the kernel
            case elf::R_X86_64_PC8:
            case elf::R_X86_64_PC16:
            case elf::R_X86_64_PC32:
            case elf::R_X86_64_PLT32:
            case elf::R_X86_64_PC64:
                break;  // position-relative: unchanged when the kernel moves, if its target moves too
            case elf::R_X86_64_64:
                width = 8;
                list = &lists->fields64;
                break;
            case elf::R_X86_64_32:
            case elf::R_X86_64_32S:
                width = 4;
                list = &lists->fields32;
                break;
            // An unknown type is refused instead of skipped, because its field might hold an
            // address that would stay unadjusted in a moved kernel.
            default:
                return refuse(error, rs.name + ": relocation type " + std::to_string(r.type) + " at " +
                                         hex(r.offset) +
                                         " cannot be kept (only R_X86_64_64, R_X86_64_32, R_X86_64_32S and "
                                         "PC-relative relocations can)");
            }
            // Must precede the indexing below, as r.symbol comes straight from the file.
            if (r.symbol >= symbols.size())
                return refuse(error, rs.name + ": relocation at " + hex(r.offset) + " names a missing symbol");
            const elf::Symbol& symbol = symbols[r.symbol];
            // Neither kind of symbol moves with the kernel. The two cases then act in opposite
            // ways: a PC-relative field to such a symbol is refused, while a direct one is simply
            // left out of the lists.
            bool absolute = symbol.shndx == elf::SHN_ABS || symbol.shndx == elf::SHN_UNDEF;
            if (!list) {
                // The distance from a moved field to a fixed address changes, and
                // the lists can only add the kernel's own displacement.
                if (absolute)
                    return refuse(error, rs.name + ": PC-relative relocation at " + hex(r.offset) +
                                             " against the absolute or undefined symbol '" + symbol.name +
                                             "' cannot be kept: the moved kernel would reach another address");
                continue;
            }
            if (absolute)
                continue;  // an absolute value: unchanged when the kernel moves
            // In a linked executable r_offset is a virtual address, so it is compared with the
            // section's address. The form of the test avoids wrapping: the field must fit in the
            // section before target.size - width is computed.
            if (r.offset < target.addr || width > target.size || r.offset - target.addr > target.size - width)
                return refuse(error, rs.name + ": relocation at " + hex(r.offset) + " lies outside " + target.name);
            // A field in zero-filled memory has no stored bytes to adjust, so lying inside the
            // section is not enough.
            if (!loaded_bytes_at(f, r.offset, width))
                return refuse(error, "relocation at " + hex(r.offset) + " lies outside the loaded bytes of the kernel");
            // Keeps the low 32 bits of the virtual address: 0xffffffff81000010 is stored as
            // 0x81000010.
            list->push_back(static_cast<uint32_t>(r.offset));
        }
    }
    if (!any_relocation_section)
        return refuse(error, "no relocation sections: link the kernel with --emit-relocs");
    // The order of the entries, and so of the payload bytes, then no longer depends on the order
    // of the relocation sections.
    std::sort(lists->fields64.begin(), lists->fields64.end());
    std::sort(lists->fields32.begin(), lists->fields32.end());
    return true;
}

} // namespace

bool plan_kernel(ByteView bytes, KernelPlan* plan, std::string* error)
{
    std::optional<elf::File> parsed = elf::File::parse(bytes, error);
    if (!parsed)
        return refuse(error, *error);
    // Must outlive the vector of segment pointers filled below, which point into its segment
    // table.
    const elf::File& f = *parsed;
    const elf::Header& h = f.header();
    if (h.type != elf::ET_EXEC)
        return refuse(error, "not an executable (e_type " + std::to_string(h.type) + "); link it as ET_EXEC");

    std::vector<const elf::Segment*> loads;
    for (size_t i = 0; i < f.segments().size(); i++) {
        const elf::Segment& s = f.segments()[i];
        if (s.type != elf::PT_LOAD)
            continue;
        // Runs before the segment is collected, so the loops over loads can rely on its limits.
        if (!check_segment(s, i, error))
            return false;
        loads.push_back(&s);
    }
    if (loads.empty())
        return refuse(error, "no PT_LOAD segment");

    // Tested apart from the range check below to give a message that names the real mistake, an
    // entry symbol left at its virtual address.
    if (h.entry >= kernel_virtual_map)
        return refuse(error, "e_entry " + hex(h.entry) + " is a virtual address; it must be the physical one");
    // The extraction places only file bytes: an entry in the rest of a
    // segment would jump into memory nothing wrote.
    bool entry_in_code = false;
    for (const elf::Segment* s : loads)
        if ((s->flags & elf::PF_X) && h.entry >= s->paddr && h.entry - s->paddr < s->filesz)
            entry_in_code = true;
    if (!entry_in_code)
        return refuse(error, "e_entry " + hex(h.entry) + " does not lie in an executable PT_LOAD segment");

    // The code range, which the EFI stub makes read-only, runs from 16 MiB to the
    // end of the executable segments below the first writable one: code in a
    // writable segment further up (an init segment behind the data) stays out.
    uint64_t first_writable = UINT64_MAX;
    // Stays at UINT64_MAX when no segment is writable, in which case each executable segment
    // counts towards the code range.
    for (const elf::Segment* s : loads)
        if (s->flags & elf::PF_W)
            first_writable = std::min(first_writable, s->paddr);
    // elf_end is where the copied part of the file stops. It starts behind the ELF header and
    // program headers, and the next line covers a header table placed elsewhere in the file. With
    // ELF64's sizes of 64 and 56 bytes, 5 program headers give at least 344.
    uint64_t mem_end = 0, file_end = 0, code_end = 0, elf_end = elf::ehdr_size + size_t{h.phnum} * elf::phdr_size;
    elf_end = std::max<uint64_t>(elf_end, h.phoff + size_t{h.phnum} * elf::phdr_size);
    for (const elf::Segment* s : loads) {
        mem_end = std::max(mem_end, s->paddr + s->memsz);
        file_end = std::max(file_end, s->paddr + s->filesz);
        if ((s->flags & elf::PF_X) && s->paddr < first_writable)
            code_end = std::max(code_end, s->paddr + s->memsz);
        elf_end = std::max(elf_end, s->offset + s->filesz);
    }
    // Zero can only mean that no segment qualified, since an accepted one lies at 16 MiB or above.
    if (code_end == 0)
        return refuse(error, "no executable PT_LOAD segment lies below the writable ones, so the code range "
                             "that the EFI stub makes read-only would be empty");
    // Measured from the 16 MiB base and rounded up to a page: an end at 0x2345678 gives 0x1345678,
    // then 0x1346000.
    plan->mem_size = align_up(mem_end - kernel_physical_base, page_size);
    plan->code_size = align_up(code_end - kernel_physical_base, page_size);
    // A field of at least 4 bytes starting here still lies in the loaded bytes.
    plan->reloc_limit = file_end - kernel_physical_base - 4;
    plan->entry_offset = h.entry - kernel_physical_base;

    // Uses the rounded code size, because protection works on whole pages. If the code ends at
    // 0x1200800, the range runs to 0x1201000, and a writable segment at 0x1200900 is refused
    // although the two do not touch.
    Range code{kernel_physical_base, kernel_physical_base + plan->code_size};
    for (size_t i = 0; i < loads.size(); i++) {
        Range ri{loads[i]->paddr, loads[i]->paddr + loads[i]->memsz};
        if ((loads[i]->flags & elf::PF_W) && ri.overlaps(code))
            return refuse(error, "a writable PT_LOAD segment at " + hex(ri.start) +
                                     " lies in the code range, which the EFI stub makes read-only");
        // Compares the extents in memory, zero-filled parts included. Starting at i + 1 visits
        // each pair once.
        for (size_t j = i + 1; j < loads.size(); j++)
            if (ri.overlaps({loads[j]->paddr, loads[j]->paddr + loads[j]->memsz}))
                return refuse(error, "PT_LOAD segments at " + hex(ri.start) + " and " + hex(loads[j]->paddr) +
                                         " overlap");
    }

    // Zero offset and size stand for a kernel without this section or with an empty one; the
    // values are reset first because the caller's plan may hold older ones.
    plan->init_code_offset = plan->init_code_size = 0;
    if (const elf::Section* init = f.section_named(kernel_init_code_section); init && init->size != 0) {
        const elf::Segment* holder = loaded_bytes_at(f, init->addr, init->size);
        // The null test comes first, as the flags are read through holder. The lower bound keeps
        // the subtraction below from wrapping.
        if (!holder || !(holder->flags & elf::PF_X) || init->addr < kernel_virtual_base)
            return refuse(error, std::string(kernel_init_code_section) +
                                     " does not lie in the file bytes of an executable PT_LOAD segment");
        plan->init_code_offset = init->addr - kernel_virtual_base;
        plan->init_code_size = init->size;
    }

    // collect_relocations only appends, so old entries have to be cleared here.
    plan->relocations = {};
    if (!collect_relocations(f, &plan->relocations, error))
        return false;

    // Keeps the headers and the file bytes of the loaded segments; whatever lies behind them, such
    // as symbol tables, is dropped.
    plan->elf.assign(bytes.data, bytes.data + elf_end);
    // The section header table may have been cut off by the copy, so the four header fields that
    // describe it are cleared and no reader follows them.
    put_le<uint64_t>(plan->elf, elf::e_shoff_at, 0);
    put_le<uint16_t>(plan->elf, elf::e_shentsize_at, 0);
    put_le<uint16_t>(plan->elf, elf::e_shnum_at, 0);
    put_le<uint16_t>(plan->elf, elf::e_shstrndx_at, 0);

    // The extraction moves the segments in table order inside its output,
    // after which it reads the lists at the end: a segment moved onto bytes
    // that are still to be read would corrupt the kernel.
    uint64_t unpacked = plan->elf.size() + 4 * (2 + plan->relocations.fields64.size() + plan->relocations.fields32.size());
    // The unpacked size has to fit the 32-bit size trailer behind the compressed frame.
    if (unpacked > UINT32_MAX)
        return refuse(error, "the decompressed payload would exceed 4 GiB");
    // The lists directly follow the copied ELF. With 0x1000 bytes of ELF, 3 wide and 5 narrow
    // fields there are 2 + 3 + 5 = 10 words, so the range is [0x1000, 0x1028).
    Range lists{plan->elf.size(), unpacked};
    for (size_t i = 0; i < loads.size(); i++) {
        uint64_t dest = loads[i]->paddr - kernel_physical_base;
        Range moved{dest, dest + loads[i]->filesz};
        if (moved.overlaps(lists))
            return refuse(error, "PT_LOAD segment at " + hex(loads[i]->paddr) +
                                     " would be moved over the relocation lists; pad the file or reorder segments");
        // Only later segments matter, since earlier ones have already been moved. If the first
        // segment goes to [0, 0x300000) and the second still has its file bytes at 0x280000, the
        // first move would destroy them and the kernel is refused.
        for (size_t j = i + 1; j < loads.size(); j++)
            if (moved.overlaps({loads[j]->offset, loads[j]->offset + loads[j]->filesz}))
                return refuse(error, "PT_LOAD segment at " + hex(loads[i]->paddr) +
                                         " would be moved over the file bytes of a later segment");
    }
    return true;
}

// Writes the layout that plan_kernel measured: a change to the words written here must also change
// the count in its size calculation, or the overlap test covers the wrong range.
std::vector<uint8_t> unpacked_payload(const KernelPlan& plan)
{
    std::vector<uint8_t> out = plan.elf;
    // Writes little-endian whatever the host: 0x81000010 becomes 10 00 00 81.
    auto put_word = [&out](uint32_t w) {
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    };
    // A zero word stands in front of each list, not behind it. Read from the end of the payload
    // towards its start, the 32-bit fields come first up to a zero, then the 64-bit fields up to
    // the next one.
    put_word(0);
    for (uint32_t w : plan.relocations.fields64)
        put_word(w);
    put_word(0);
    for (uint32_t w : plan.relocations.fields32)
        put_word(w);
    return out;
}

} // namespace ovlan
