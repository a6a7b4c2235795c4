/*
 * Turns the two linked ELF parts into plain numbers and flat byte arrays for the builder and the
 * checker. Both parts are linked at 0, so a symbol's value is at once its distance from the start
 * and its index into the flattened bytes. The protected-mode reader depends on its order: symbols
 * give the sizes, the sizes bound the flattening, and the build constants are then read from the
 * flattened bytes.
 */
#include "image_facts.h"

#include <optional>
#include <utility>

#include "elf_file.h"
#include "hex.h"
#include "image_layout.h"

namespace ovlan {
namespace {

bool symbol(const elf::File& f, const char* part, const char* name, uint64_t* out, std::string* error)
{
    std::optional<uint64_t> v = f.symbol_value(name);
    if (!v) {
        *error = std::string("the ") + part + " part defines no symbol " + name;
        return false;
    }
    *out = *v;
    return true;
}

// Needs pm.bytes to be filled already. The type of the output sets how many bytes are read: four
// for the payload sizes, eight for kernel_mem_size.
template <class T> bool constant(const PmFacts& pm, uint64_t at, const char* name, T* out, std::string* error)
{
    if (!view_of(pm.bytes).read(at, out)) {
        *error = std::string("the build constant ") + name + " lies outside the protected-mode part's file bytes";
        return false;
    }
    return true;
}

} // namespace

bool read_setup_facts(ByteView bytes, SetupFacts* facts, std::string* error)
{
    std::optional<elf::File> f = elf::File::parse(bytes, error);
    if (!f)
        return false;
    // File bytes at or beyond 0x5000 make this fail, while a shorter part is padded with zeros to
    // the full size.
    return symbol(*f, "real-mode", "setup_entry", &facts->setup_entry, error) &&
           elf::flatten_segments(*f, 0, layout::real_mode_size, &facts->bytes, error);
}

bool read_pm_facts(ByteView bytes, PmFacts* pm, std::string* error)
{
    std::optional<elf::File> f = elf::File::parse(bytes, error);
    if (!f)
        return false;
    const std::pair<const char*, uint64_t*> symbols[] = {
        {"_head", &pm->head},
        {"boot_entry_64", &pm->boot_entry_64},
        {"payload_start", &pm->payload_start},
        {"efi_image_entry", &pm->efi_image_entry},
        {"efi_handover_entry_32", &pm->handover_32},
        {"efi_handover_entry_64", &pm->handover_64},
        {"efi_compat_entry_32", &pm->compat_32},
        {"kernel_info", &pm->kernel_info},
        {"__data_start", &pm->data_start},
        {"_edata", &pm->data_end},
        {"__bss_start", &pm->bss_start},
        {"boot_stack_top", &pm->boot_stack_top},
        {"__bss_end", &pm->bss_end},
        {"page_table_area", &pm->page_table_area},
        {"spare_top_table", &pm->spare_top_table},
        {"_end", &pm->end},
    };
    // Every symbol is required; the first one missing ends the read with its name in the message.
    for (const auto& [name, out] : symbols)
        if (!symbol(*f, "protected-mode", name, out, error))
            return false;
    // These symbols mark where the constants are stored, so their values are addresses and the
    // numbers themselves are fetched at the end.
    uint64_t compressed_at = 0, unpacked_at = 0, mem_size_at = 0;
    if (!symbol(*f, "protected-mode", "payload_compressed_size", &compressed_at, error) ||
        !symbol(*f, "protected-mode", "payload_unpacked_size", &unpacked_at, error) ||
        !symbol(*f, "protected-mode", "kernel_mem_size", &mem_size_at, error))
        return false;
    // PE sizes and addresses are 32-bit, and pm_start is still to be added to the end of the part.
    if (pm->data_end > UINT32_MAX || pm->end > UINT32_MAX - layout::pm_start) {
        *error = "the protected-mode part is larger than a PE image can be";
        return false;
    }
    // An _edata of 0x4123 gives a file_size of 0x4200, and an _end of 0x7001 gives an image_size
    // of 0x8000.
    pm->file_size = align_up(pm->data_end, layout::file_alignment);
    pm->image_size = align_up(pm->end, layout::section_alignment);
    // Flattening alone would accept bytes in the gap made by rounding: with _edata at 0x4123, a
    // segment reaching 0x4180 still fits in 0x4200.
    for (const elf::Segment& s : f->segments())
        if (s.type == elf::PT_LOAD && s.filesz != 0 && s.vaddr + s.filesz > pm->data_end) {
            *error = "a PT_LOAD segment at " + hex(s.vaddr) + " has file bytes behind _edata";
            return false;
        }
    return elf::flatten_segments(*f, 0, pm->file_size, &pm->bytes, error) &&
           constant(*pm, compressed_at, "payload_compressed_size", &pm->payload_compressed_size, error) &&
           constant(*pm, unpacked_at, "payload_unpacked_size", &pm->payload_unpacked_size, error) &&
           constant(*pm, mem_size_at, "kernel_mem_size", &pm->kernel_mem_size, error);
}

} // namespace ovlan
