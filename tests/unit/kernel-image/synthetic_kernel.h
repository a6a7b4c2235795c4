#pragma once
// Builds decompressed payload images as the image build lays them out: an
// ELF64 kernel linked at 16 MiB physical / 0xFFFFFFFF81000000 virtual, then the
// two relocation lists (a zero word, the 64-bit list, a zero word, the 32-bit
// list), which end the image.
#include <stdint.h>

#include <vector>

namespace synthetic {

inline constexpr uint64_t LINK_PHYS = 0x1000000;
inline constexpr uint64_t LINK_VIRT = 0xFFFFFFFF81000000;

struct Segment {
    uint64_t paddr;
    std::vector<uint8_t> bytes;
    uint64_t align = 0x200000;
    uint32_t type = 1;  // PT_LOAD
    uint32_t flags = 5; // PF_R | PF_X
};

struct Kernel {
    uint64_t entry = LINK_PHYS + 0x40;
    std::vector<Segment> segments;
    // Kernel-virtual addresses of the fields to patch.
    std::vector<uint64_t> relocs64;
    std::vector<uint64_t> relocs32;
};

// The image: ELF header, program headers, segment bytes (file offsets
// 0x1000-aligned), relocation lists.
std::vector<uint8_t> build(const Kernel& kernel);

// A kernel of about `size` bytes in one segment whose code is pseudo-random
// but compressible, with `relocations` fields of each width to patch.
Kernel large(uint64_t size, unsigned relocations);

}  // namespace synthetic
