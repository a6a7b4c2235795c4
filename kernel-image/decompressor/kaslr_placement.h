#pragma once
// Where the legacy boot path places the kernel proper: a random 2 MiB-aligned
// physical slot in usable RAM that avoids everything still needed, and a
// random 2 MiB-aligned virtual offset in the 1 GiB kernel mapping area.
#include <stdint.h>

struct mem_vector {
    uint64_t start;
    uint64_t size;
};

struct slot_area {
    uint64_t start;
    uint64_t count;  // 2 MiB-aligned starts from start on
};

inline constexpr unsigned AVOID_ENTRIES = 8;
inline constexpr unsigned AVOID_MEMMAP_FIRST = 4;
inline constexpr unsigned MEMMAP_REGIONS_MAX = 4;
inline constexpr unsigned SLOT_AREAS_MAX = 100;
inline constexpr unsigned IMMOVABLE_REGIONS_MAX = 2048;
inline constexpr uint64_t SLOT_ALIGN = 0x200000;
inline constexpr uint64_t VIRTUAL_AREA_START = 0x1000000;
// The 1 GiB kernel mapping area less its first 16 MiB.
inline constexpr uint64_t VIRTUAL_AREA_SIZE = 0x3F000000;

// One boot's state of the choice; zero at start.
struct kaslr_state {
    // 0 the decompressor and payload, 1 the initrd, 2 the command line,
    // 3 the boot parameters, 4-7 "memmap" regions.
    mem_vector avoid_list[AVOID_ENTRIES];
    unsigned memmap_regions;
    bool memmap_overflow;
    uint64_t memory_limit;
    uint64_t huge_pages_to_keep;
    bool hugepages_1g;
    slot_area slot_areas[SLOT_AREAS_MAX];
    unsigned slot_area_count;
    uint64_t slot_total;
};

extern kaslr_state kaslr;
// Filled by srat_count_immovable.
extern mem_vector immovable_regions[IMMOVABLE_REGIONS_MAX];
extern uint32_t immovable_count;

// output: in, the current physical place; out, the chosen one. virt: preset
// to 16 MiB by the caller. Warns and keeps what it cannot improve.
void kaslr_choose_location(uint64_t input, uint64_t* output, uint64_t output_size, uint64_t* virt);

// The steps of the choice, each on kaslr's state.
void kaslr_parse_memory_options(const char* cmdline);
// True when the slot areas are full.
bool kaslr_process_region(const mem_vector& region, uint64_t minimum, uint64_t image_size);
void kaslr_scan_region(const mem_vector& region, uint64_t minimum, uint64_t image_size);
void kaslr_skip_huge_pages(const mem_vector& region, uint64_t image_size);
// The slot that random picks among all slot areas (random modulo their total),
// or 0 without slots.
uint64_t kaslr_slot_address(uint64_t random);
uint64_t kaslr_virtual_offset(uint64_t random, uint64_t image_size);
