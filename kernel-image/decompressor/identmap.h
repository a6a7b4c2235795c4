#pragma once
// The legacy path's identity map: table pages from a fixed area in the image,
// ranges added in 2 MiB pieces, more added by the page-fault handler on first
// touch, and single 4 KiB pages whose attributes change (the GHCB page).
#include <stdint.h>

struct boot_params;

// How the mapping routines make entries. Filled at run time.
struct mapping_info {
    void* (*alloc_page)(void* context);  // a 4 KiB table page, or null
    void (*free_page)(void* page, void* context);
    void* context;
    uint64_t page_flags;   // leaves (2 MiB, or 1 GiB when allowed)
    uint64_t offset;       // virtual - offset = the physical address an entry holds
    bool allow_1g;
    uint64_t table_flags;  // entries that point to a lower table
};

// The allocator behind identmap_info: pages from base on, size bytes in all.
struct table_pages {
    uint64_t base;
    uint64_t size;
    uint64_t used;
};

extern mapping_info identmap_info;
extern table_pages identmap_pages;
// The top-level table of the decompressor's map.
extern uint64_t identmap_top;
// Address bits of an entry (bits 0-51, less the encryption bit once known).
extern uint64_t physical_address_mask;

inline constexpr uint64_t PTE_PRESENT = 0x001;
inline constexpr uint64_t PTE_WRITABLE = 0x002;
inline constexpr uint64_t PTE_LARGE = 0x080;
inline constexpr uint64_t PTE_GLOBAL = 0x100;
// A software bit the processor ignores, on entries made in the top-level
// (five levels) and fourth-level tables.
inline constexpr uint64_t PTE_SOFTWARE_58 = 1ull << 58;
inline constexpr uint64_t IDENTMAP_LEAF_FLAGS = 0x1E3;
inline constexpr uint64_t IDENTMAP_TABLE_FLAGS = 0x63;
inline constexpr int IDENTMAP_NO_MEMORY = -12;

void* identmap_alloc_page(void* context);
// Adds [start, end) below top; entries that exist stay. 0, or -12 when the
// allocator has no page left.
int kernel_ident_mapping_init(mapping_info* info, uint64_t* top, uint64_t start, uint64_t end);
// [start, end) widened to 2 MiB, into the decompressor's map; fatal on failure.
void identmap_add_range(uint64_t start, uint64_t end);
// Builds the map (the image, the block, the command line, the setup_data
// records) and loads it.
extern "C" void identmap_init(boot_params* bp);

// Changes the flags of the 4 KiB page holding address, splitting its 2 MiB
// leaf; 0, or -12 when no table page is left for the split.
int page_set_clear_flags(uint64_t address, uint64_t set, uint64_t clear);
int page_set_decrypted(uint64_t address);
int page_set_encrypted(uint64_t address);
int page_set_not_present(uint64_t address);
