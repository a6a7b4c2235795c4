/*
 * Builds and edits the decompressor's page tables, with virtual addresses equal to physical ones.
 * Ranges pass from identmap_add_range through kernel_ident_mapping_init down one fill function per
 * level, which keep existing entries and take new tables from a fixed area. The page_set functions
 * instead walk to a single 4 KiB entry and change its flags. Both paths share identmap_info,
 * identmap_pages and identmap_top, so identmap_init has to run before either.
 */
#include "identmap.h"

#include <bootproto/boot_params.h>

#include "../shared/setup_data_list.h"
#include "boot_state.h"
#include "cmdline.h"
#include "console.h"
#include "hw.h"
#include "image_layout.h"
#include "memory_ops.h"
#include "paging_levels.h"
#include "sev.h"
#include "snp_pages.h"

// identmap_init leaves offset at 0 and allow_1g false, which gives an identity map made of 2 MiB
// leaves.
mapping_info identmap_info;
table_pages identmap_pages;
uint64_t identmap_top;
uint64_t physical_address_mask = (1ull << 52) - 1;

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t MIB2 = 0x200000;
constexpr uint64_t GIB = 0x40000000;
constexpr uint64_t GIB512 = 1ull << 39;
constexpr uint64_t COMMAND_LINE_MAPPED = 2048;
constexpr char MAPPING_FAILED[] = "Error: kernel_ident_mapping_init() failed\n";

uint64_t* table_of(uint64_t entry)
{
    // Drops the low flag bits, the software bit 58 and, once identmap_init has narrowed the mask,
    // the encryption bit. The result can be dereferenced only because table pages are
    // identity-mapped.
    return reinterpret_cast<uint64_t*>(entry & physical_address_mask & ~(PAGE - 1));
}

// The end of the step of size step that holds address, or end when that
// lies at or beyond it (computed so that the top of the address space does
// not wrap).
uint64_t step_end(uint64_t address, uint64_t step, uint64_t end)
{
    // For address 0xFFFFFFFFC0000000 and a step of 1 GiB next wraps to 0. Taking 1 from both sides
    // makes it the largest value, so the comparison fails and end is returned.
    uint64_t next = (address + step) & ~(step - 1);
    return next - 1 < end - 1 ? next : end;
}

// At the 2 MiB level a large or global bit also marks an entry as taken.
bool pmd_present(uint64_t entry)
{
    return entry & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL);
}

void fill_pmd(const mapping_info* info, uint64_t* table, uint64_t address, uint64_t end)
{
    // Rounding down and running until end maps partly covered pieces whole: 0x300000 to 0x500000
    // gets the leaves at 0x200000 and 0x400000.
    for (address &= ~(MIB2 - 1); address < end; address += MIB2) {
        uint64_t& entry = table[(address >> 21) & 511];
        if (!pmd_present(entry))
            entry = (address - info->offset) | info->page_flags;
    }
}

int fill_pud(mapping_info* info, uint64_t* table, uint64_t address, uint64_t end)
{
    for (uint64_t next; address < end; address = next) {
        next = step_end(address, GIB, end);
        uint64_t& entry = table[(address >> 30) & 511];
        if (entry & PTE_LARGE)
            continue;
        // A 1 GiB leaf needs the whole step: 0x40000000 to 0x80000000 qualifies, 0x40000000 to
        // 0x60000000 falls through to 2 MiB leaves. An entry that already points to a table is
        // kept, with the mappings below it.
        if (info->allow_1g && !(address & (GIB - 1)) && !(next & (GIB - 1)) && !(entry & PTE_PRESENT)) {
            entry = (address - info->offset) | info->page_flags;
            continue;
        }
        if (entry & PTE_PRESENT) {
            fill_pmd(info, table_of(entry), address, next);
            continue;
        }
        auto* page = static_cast<uint64_t*>(info->alloc_page(info->context));
        if (!page)
            return IDENTMAP_NO_MEMORY;
        fill_pmd(info, page, address, next);
        // Linked only after it is filled, since the tables may be in use by the processor. The
        // same order holds at the levels above.
        entry = reinterpret_cast<uint64_t>(page) | info->table_flags;
    }
    return 0;
}

int fill_p4d(mapping_info* info, uint64_t* table, uint64_t address, uint64_t end)
{
    for (uint64_t next; address < end; address = next) {
        next = step_end(address, GIB512, end);
        // With four levels the caller passes the top-level slot itself as the table, which
        // requires p4d_entries to be 1 so that the index is 0.
        uint64_t& entry = table[(address >> 39) & (p4d_entries - 1)];
        if (entry & PTE_PRESENT) {
            if (fill_pud(info, table_of(entry), address, next))
                return IDENTMAP_NO_MEMORY;
            continue;
        }
        auto* page = static_cast<uint64_t*>(info->alloc_page(info->context));
        if (!page || fill_pud(info, page, address, next))
            return IDENTMAP_NO_MEMORY;
        entry = reinterpret_cast<uint64_t>(page) | info->table_flags | PTE_SOFTWARE_58;
    }
    return 0;
}

uint64_t round_down(uint64_t v, uint64_t align)
{
    return v & ~(align - 1);
}

uint64_t round_up(uint64_t v, uint64_t align)
{
    return (v + align - 1) & ~(align - 1);
}

void map_or_die(uint64_t start, uint64_t end)
{
    if (kernel_ident_mapping_init(&identmap_info, reinterpret_cast<uint64_t*>(identmap_top), start, end))
        fatal_error(MAPPING_FAILED);
}

// The entry that maps the 4 KiB page at address, splitting its 2 MiB leaf;
// null when no page is left for the split. The walk takes the top-level slot
// the address falls in (not only the first), so that any mapped address works.
uint64_t* page_entry(uint64_t address)
{
    uint64_t* top = reinterpret_cast<uint64_t*>(identmap_top);
    uint64_t* p4d = &top[(address >> top_level_shift) & 511];
    // With four levels the top-level entry already plays the fourth-level part, so this step is
    // left out.
    if (paging_5level)
        p4d = &table_of(*p4d)[(address >> 39) & (p4d_entries - 1)];
    uint64_t* pud = &table_of(*p4d)[(address >> 30) & 511];
    // The walk tests no present bits and no 1 GiB leaf, so the address must already be mapped
    // through tables down to this level.
    uint64_t* pmd = &table_of(*pud)[(address >> 21) & 511];
    if (*pmd & PTE_LARGE) {
        auto* pte = static_cast<uint64_t*>(identmap_info.alloc_page(identmap_info.context));
        if (!pte)
            return nullptr;
        uint64_t base = round_down(address, MIB2);
        // The 512 small entries cover what the leaf covered. For address 0x345678 the base is
        // 0x200000, and entry 325 maps 0x345000. The large bit is removed because bit 7 means
        // something else in a 4 KiB entry. Using the virtual base as the physical one relies on
        // offset being 0.
        for (uint64_t i = 0; i < 512; i++)
            pte[i] = (base + i * PAGE) | (identmap_info.page_flags & ~PTE_LARGE);
        *pmd = reinterpret_cast<uint64_t>(pte) | identmap_info.table_flags;
        hw::write_cr3(identmap_top);
    }
    return &table_of(*pmd)[(address >> 12) & 511];
}

}  // namespace

void* identmap_alloc_page(void* context)
{
    // Hands out pages in sequence and takes none back. They are not cleared here: the fill
    // functions read entries before writing them, so the area must have been zeroed beforehand.
    auto* pages = static_cast<table_pages*>(context);
    if (pages->used >= pages->size)
        return nullptr;
    uint64_t page = pages->base + pages->used;
    pages->used += PAGE;
    return reinterpret_cast<void*>(page);
}

int kernel_ident_mapping_init(mapping_info* info, uint64_t* top, uint64_t start, uint64_t end)
{
    uint64_t address = start + info->offset;
    end += info->offset;
    // A caller may leave table_flags at 0 to get the default; the chosen value stays in info for
    // later calls.
    if (!info->table_flags)
        info->table_flags = IDENTMAP_TABLE_FLAGS | encryption_mask;
    for (uint64_t next; address < end; address = next) {
        next = step_end(address, 1ull << top_level_shift, end);
        uint64_t& slot = top[(address >> top_level_shift) & 511];
        if (!paging_5level) {
            if (fill_p4d(info, &slot, address, next))
                return IDENTMAP_NO_MEMORY;
            continue;
        }
        if (slot & PTE_PRESENT) {
            if (fill_p4d(info, table_of(slot), address, next))
                return IDENTMAP_NO_MEMORY;
            continue;
        }
        auto* page = static_cast<uint64_t*>(info->alloc_page(info->context));
        if (!page || fill_p4d(info, page, address, next))
            return IDENTMAP_NO_MEMORY;
        slot = reinterpret_cast<uint64_t>(page) | info->table_flags | PTE_SOFTWARE_58;
    }
    return 0;
}

void identmap_add_range(uint64_t start, uint64_t end)
{
    start = round_down(start, MIB2);
    end = round_up(end, MIB2);
    // An empty range on a 2 MiB boundary is still empty after rounding and maps nothing. A range
    // from 0x3FF000 to 0x401000 becomes 0x200000 to 0x600000.
    if (start < end)
        map_or_die(start, end);
}

void identmap_init(boot_params* bp)
{
    identmap_info.alloc_page = identmap_alloc_page;
    identmap_info.context = &identmap_pages;
    identmap_pages.used = 0;
    identmap_info.table_flags = IDENTMAP_TABLE_FLAGS | encryption_mask;
    identmap_info.page_flags = IDENTMAP_LEAF_FLAGS | encryption_mask;
    // Must come before CR3 and table entries are masked below, as they may carry the encryption
    // bit. If that is bit 51, address bits 0 to 50 remain.
    physical_address_mask &= ~encryption_mask;

    identmap_top = hw::read_cr3() & physical_address_mask & ~(PAGE - 1);
    // With five levels the top table lies outside the area, so the table behind its first entry is
    // the one to compare.
    uint64_t tested = paging_5level ? reinterpret_cast<uint64_t>(table_of(*reinterpret_cast<uint64_t*>(identmap_top)))
                                    : identmap_top;
    uint64_t area = image_address(page_table_area);
    if (tested == area) {
        // The 32-bit entry's tables are in use: keep them and grow them.
        identmap_pages.base = area + BOOT_ENTRY_TABLES_SIZE;
        // Leaves 0x1A000 bytes, 26 table pages; the other branch has 32, the first of which
        // becomes the top table.
        identmap_pages.size = PAGE_TABLE_AREA_SIZE - BOOT_ENTRY_TABLES_SIZE;
        OVLAN_LIBC(memset)(reinterpret_cast<void*>(identmap_pages.base), 0, identmap_pages.size);
    } else {
        identmap_pages.base = area;
        identmap_pages.size = PAGE_TABLE_AREA_SIZE;
        OVLAN_LIBC(memset)(reinterpret_cast<void*>(area), 0, PAGE_TABLE_AREA_SIZE);
        identmap_top = reinterpret_cast<uint64_t>(identmap_alloc_page(&identmap_pages));
    }

    // The image has to be mapped before CR3 is loaded, because the next instruction is fetched
    // through the new tables.
    map_or_die(round_down(image_address(_head), MIB2), round_up(image_address(_end), MIB2));
    active_boot_params = bp;
    uint64_t block = reinterpret_cast<uint64_t>(bp);
    identmap_add_range(block, block + sizeof(boot_params));
    uint64_t cmdline = cmdline_address();
    identmap_add_range(cmdline, cmdline + COMMAND_LINE_MAPPED);
    sev_prepare_identmap(identmap_top);
    hw::write_cr3(identmap_top);

    // Read only now: a record outside the loader's map faults, and the
    // handler maps it into the tables in use.
    setup_data_walk(bp, [](const setup_data* record) {
        uint64_t at = reinterpret_cast<uint64_t>(record);
        identmap_add_range(at, at + sizeof(setup_data) + record->len);
    });
    snp_features_enforce();
}

int page_set_clear_flags(uint64_t address, uint64_t set, uint64_t clear)
{
    // An unmapped page faults here and is mapped before the walk.
    (void)*reinterpret_cast<volatile const uint64_t*>(address & ~uint64_t{7});
    uint64_t* entry = page_entry(address);
    if (!entry)
        return IDENTMAP_NO_MEMORY;
    uint64_t page = round_down(address, PAGE);
    if ((set | clear) & encryption_mask) {
        // The flush writes back and drops lines cached under the old encryption attribute. The
        // page is made shared before its entry loses the encryption bit, and made private only
        // after the entry has gained it.
        hw::cache_flush_page(page);
        if (clear)
            snp_page_make_shared(page);
    }
    *entry = (*entry | set) & ~clear;
    if (set & encryption_mask)
        snp_page_make_private(page);
    hw::write_cr3(identmap_top);
    return 0;
}

int page_set_decrypted(uint64_t address)
{
    return page_set_clear_flags(address, 0, encryption_mask);
}

int page_set_encrypted(uint64_t address)
{
    return page_set_clear_flags(address, encryption_mask, 0);
}

int page_set_not_present(uint64_t address)
{
    // Without the present bit, any later access to the page raises a page fault.
    return page_set_clear_flags(address, 0, PTE_PRESENT);
}
