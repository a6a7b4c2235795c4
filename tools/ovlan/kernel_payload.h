// The kernel proper as the image carries it: the rules a kernel ELF must
// follow, its relocation lists, the decompressed payload (ELF, then the
// lists, read downwards from the end by the extraction) and the placement
// values the image's code needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace ovlan {

// The kernel proper runs at physical 16 MiB and virtual 0xFFFFFFFF81000000
// when it is not moved; both placements move in 2 MiB steps.
inline constexpr uint64_t kernel_physical_base = 0x1000000;
inline constexpr uint64_t kernel_virtual_map = 0xFFFFFFFF80000000;
inline constexpr uint64_t kernel_virtual_base = kernel_virtual_map + kernel_physical_base;
inline constexpr uint64_t kernel_segment_alignment = 0x200000;
// The virtual placement is chosen below this offset in the kernel mapping.
inline constexpr uint64_t kernel_virtual_range_end = 0x3F000000;
// Section whose range the EFI stub also marks executable ("init code").
inline constexpr const char* kernel_init_code_section = ".init.text";

struct RelocationLists {
    // Low 32 bits of the kernel-virtual address of each field to patch, in
    // ascending order; 64-bit fields and 32-bit (sign- or zero-extended) fields.
    std::vector<uint32_t> fields64;
    std::vector<uint32_t> fields32;
};

struct KernelPlan {
    std::vector<uint8_t> elf;  // the kernel ELF without section headers and what lies behind its segments
    RelocationLists relocations;
    uint64_t mem_size = 0;           // placed kernel, 16 MiB up to its highest memory byte, page-rounded
    uint64_t reloc_limit = 0;        // highest offset from the output at which a relocated field may start
    uint64_t code_size = 0;          // 16 MiB up to the end of the last executable segment, page-rounded
    uint64_t init_code_offset = 0;   // the init-code section, from 16 MiB (0 and 0 without one)
    uint64_t init_code_size = 0;
    uint64_t entry_offset = 0;       // e_entry - 16 MiB
};

// Checks the kernel ELF against the rules of the image (each refusal names
// the rule) and computes what goes into the payload.
bool plan_kernel(ByteView elf, KernelPlan* plan, std::string* error);

// The decompressed payload: the ELF, then a zero word, the 64-bit-field list,
// a zero word and the 32-bit-field list, ending at the last byte.
std::vector<uint8_t> unpacked_payload(const KernelPlan& plan);

} // namespace ovlan
