/*
 * Picks the kernel's physical and virtual load addresses. Ranges that must survive are first
 * entered in an avoid list, and command line options may add to it or lower the memory limit. The
 * firmware's memory map is then walked region by region; each region is clipped, cut around the
 * avoided ranges and any gigabyte pages to be kept, and what remains is stored as areas of aligned
 * slots. One random number selects a slot among them all, and a second, independent one selects
 * the virtual offset. The steps communicate through the global kaslr state, so the limit, avoid
 * list and immovable regions must be ready before the walk.
 */
#include "kaslr_placement.h"

#include <bootproto/boot_params.h>
#include <efi/memory.h>

#include "../shared/boot_params_fields.h"
#include "../shared/memory_descriptors.h"
#include "../shared/setup_data_list.h"
#include "../shared/soft_reserve.h"
#include "boot_state.h"
#include "cmdline.h"
#include "console.h"
#include "early_heap.h"
#include "kaslr.h"
#include "memory_ops.h"
#include "numbers.h"
#include "paging_levels.h"
#include "param_walk.h"
#include "srat.h"

kaslr_state kaslr;
mem_vector immovable_regions[IMMOVABLE_REGIONS_MAX];
uint32_t immovable_count;

namespace {

constexpr uint64_t MIB = 0x100000;
constexpr uint64_t GIB = 0x40000000;
constexpr uint64_t MINIMUM_CAP = 512 * MIB;
constexpr uint64_t LIMIT_4LEVEL = 1ull << 46;
constexpr uint64_t LIMIT_5LEVEL = 1ull << 52;
constexpr uint64_t COMMAND_LINE_SCAN = 2047;

// align must be a power of two. A v within align - 1 of the top wraps to a small value, so
// kaslr_scan_region tests for that first. With 2 MiB alignment, 0x1234567 becomes 0x1400000.
uint64_t round_up(uint64_t v, uint64_t align)
{
    return (v + align - 1) & ~(align - 1);
}

uint64_t round_down(uint64_t v, uint64_t align)
{
    return v & ~(align - 1);
}

// start + size, or the top of the address space when that overflows.
uint64_t end_of(uint64_t start, uint64_t size)
{
    uint64_t end = start + size;
    return end < start ? ~static_cast<uint64_t>(0) : end;
}

// The limit only ever falls, so the smallest of several options wins; a zero size is ignored.
void lower_memory_limit(uint64_t size)
{
    if (size && size < kaslr.memory_limit)
        kaslr.memory_limit = size;
}

// One "memmap" value: regions to keep clear ('#', '$', '!') and limits.
void parse_memmap_value(char* value)
{
    // Entries are cut apart by writing NULs over the commas, so value must be writable. The region
    // count persists across calls, which lets several "memmap" parameters share the four places.
    if (kaslr.memmap_regions >= MEMMAP_REGIONS_MAX)
        return;
    char* entry = value;
    while (entry && *entry && kaslr.memmap_regions < MEMMAP_REGIONS_MAX) {
        char* next = entry;
        while (*next && *next != ',')
            next++;
        if (*next)
            *next++ = '\0';
        else
            next = nullptr;

        if (text_starts_with(entry, "exactmap"))
            return;
        const char* after = nullptr;
        uint64_t size = parse_size(entry, &after);
        if (after == entry)
            return;
        // An entry of 64 MiB at 1 GiB becomes {0x40000000, 0x4000000} in the next free place from
        // index 4 on. A size without a start lowers the limit instead, while '@' entries change
        // nothing.
        if (*after == '#' || *after == '$' || *after == '!') {
            uint64_t start = parse_size(after + 1, nullptr);
            if (start) {
                kaslr.avoid_list[AVOID_MEMMAP_FIRST + kaslr.memmap_regions++] = {start, size};
            } else {
                lower_memory_limit(size);
            }
        } else if (*after != '@') {
            lower_memory_limit(size);
        }
        entry = next;
    }
    // Text is left here only when the table filled up first. Those regions cannot be avoided, so
    // kaslr_choose_location gives up the physical choice.
    if (entry && *entry)
        kaslr.memmap_overflow = true;
}

// The two parameters work as a pair in command line order: a "hugepages" count is taken only while
// the latest "hugepagesz" was 1 GiB.
void parse_huge_pages(const char* param, const char* value)
{
    if (text_equals(param, "hugepagesz")) {
        if (parse_size(value, nullptr) == GIB) {
            if (kaslr.hugepages_1g)
                warn_message("Repeatedly set hugeTLB page size of 1G!\n");
            kaslr.hugepages_1g = true;
        } else {
            kaslr.hugepages_1g = false;
        }
    } else if (text_equals(param, "hugepages") && kaslr.hugepages_1g) {
        kaslr.huge_pages_to_keep = parse_unsigned(value, nullptr, 0);
    }
}

// region.size must be at least image_size or the subtraction wraps, and region.start must already
// be aligned. A 16 MiB region and a 10 MiB image give 1 + 6 / 2 = 4 slots.
void store_slot_area(const mem_vector& region, uint64_t image_size)
{
    if (kaslr.slot_area_count >= SLOT_AREAS_MAX)
        return;
    uint64_t count = 1 + (region.size - image_size) / SLOT_ALIGN;
    kaslr.slot_areas[kaslr.slot_area_count++] = {region.start, count};
    kaslr.slot_total += count;
}

// Both ranges are half-open, so ranges that merely touch do not overlap. Items of size zero never
// match, which makes unused avoid list entries harmless.
bool overlaps(const mem_vector& item, uint64_t start, uint64_t end)
{
    return item.size && item.start < end && start < end_of(item.start, item.size);
}

// The overlapping item with the lowest start: the avoid list, the setup_data
// records and the targets of indirect records.
bool lowest_overlap(uint64_t start, uint64_t end, mem_vector* found)
{
    bool any = false;
    auto consider = [&](const mem_vector& item) {
        if (overlaps(item, start, end) && (!any || item.start < found->start)) {
            *found = item;
            any = true;
        }
    };
    for (const auto& item : kaslr.avoid_list)
        consider(item);

    if (!active_boot_params)
        return any;
    // A list without an end is kept clear as far as it is followed.
    setup_data_walk(active_boot_params, [&](const setup_data* record) {
        uint64_t address = reinterpret_cast<uint64_t>(record);
        // The record's header is kept clear along with its payload, since the list is still linked
        // through it.
        consider({address, sizeof(setup_data) + static_cast<uint64_t>(record->len)});
        if (record->type == SETUP_INDIRECT && record->len >= sizeof(setup_indirect)) {
            const auto* indirect = reinterpret_cast<const setup_indirect*>(address + sizeof(setup_data));
            // Only one level of indirection is followed; an indirect entry naming another is not
            // considered.
            if (indirect->type != SETUP_INDIRECT)
                consider({indirect->addr, indirect->len});
        }
    });
    return any;
}

// The loader's EFI memory map, when it names one that can be walked: a
// descriptor stride below the descriptor's own size is no map to walk.
bool efi_map_usable(const efi_info& info)
{
    bool efi = info.loader_signature == EFI64_LOADER_SIGNATURE || info.loader_signature == EFI32_LOADER_SIGNATURE;
    return efi && join_address(info.map_lo, info.map_hi) && info.desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR);
}

// Calls visit on each candidate region in map order until it returns true.
template <class F> void for_each_efi_candidate(const efi_info& info, F&& visit)
{
    memory_descriptors map(info);
    // A single more-reliable descriptor restricts the choice to such memory, so the whole map has
    // to be read before the first region is visited.
    bool reliable_only = false;
    for (const EFI_MEMORY_DESCRIPTOR& d : map)
        reliable_only |= (d.Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
    for (const EFI_MEMORY_DESCRIPTOR& d : map) {
        if (reliable_only && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        if (d.Type != EfiConventionalMemory && d.Type != EfiUnacceptedMemoryType)
            continue;
        if (soft_reserve_enabled() && (d.Attribute & EFI_MEMORY_SP))
            continue;
        if (visit(mem_vector{d.PhysicalStart, d.NumberOfPages * EFI_PAGE_SIZE}))
            return;
    }
}

template <class F> void for_each_e820_candidate(const boot_params& bp, F&& visit)
{
    // The count comes from the boot parameters and is capped so that the walk stays inside the
    // table.
    unsigned count = bp.e820_entries < E820_TABLE_MAX_ENTRIES ? bp.e820_entries : E820_TABLE_MAX_ENTRIES;
    for (unsigned i = 0; i < count; i++) {
        const e820_record& e = bp.e820_table[i];
        if (e.type == AddressRangeMemory && visit(mem_vector{e.base, e.length}))
            return;
    }
}

uint64_t random_physical_address(uint64_t minimum, uint64_t image_size)
{
    // Passing on kaslr_process_region's result ends the map walk as soon as the slot areas are
    // full.
    auto visit = [&](const mem_vector& region) { return kaslr_process_region(region, minimum, image_size); };
    if (efi_map_usable(active_boot_params->efi_info))
        for_each_efi_candidate(active_boot_params->efi_info, visit);
    else
        for_each_e820_candidate(*active_boot_params, visit);
    return kaslr.slot_total ? kaslr_slot_address(kaslr_random_long("Physical")) : 0;
}

}  // namespace

void kaslr_parse_memory_options(const char* cmdline)
{
    // The options are parsed in a private copy because parse_memmap_value writes into its text;
    // the original command line must stay intact for later readers.
    uint64_t length = text_length_within(cmdline, COMMAND_LINE_SCAN);
    auto* copy = static_cast<char*>(early_alloc(static_cast<int32_t>(length + 1)));
    if (!copy)
        fatal_error("Failed to allocate space for tmp_cmdline");
    OVLAN_LIBC(memcpy)(copy, cmdline, length);
    copy[length] = '\0';

    param_walk(copy, [](const char* param, char* value) {
        if (!value)
            return true;
        if (text_equals(param, "memmap")) {
            parse_memmap_value(value);
        } else if (text_contains(param, "hugepages")) {
            parse_huge_pages(param, value);
        } else if (text_equals(param, "mem") && !text_equals(value, "nopentium")) {
            uint64_t size = parse_size(value, nullptr);
            if (size == 0)
                return false;
            lower_memory_limit(size);
        }
        return true;
    });
    early_release();
}

// Leaves whole, aligned gigabytes free for the requested huge pages and stores only what lies
// around them. With one page to keep, a region from 1.5 to 4.5 GiB gives up 2 to 3 GiB and offers
// 1.5 to 2 and 3 to 4.5 GiB. The remaining demand carries over to the next region.
void kaslr_skip_huge_pages(const mem_vector& region, uint64_t image_size)
{
    if (!kaslr.huge_pages_to_keep) {
        store_slot_area(region, image_size);
        return;
    }
    uint64_t region_end = region.start + region.size;
    uint64_t gb_start = round_up(region.start, GIB);
    uint64_t gb_end = round_down(region_end, GIB);
    if (gb_start >= gb_end) {
        store_slot_area(region, image_size);
        return;
    }
    // The part before the first whole gigabyte is stored only if the image fits, as
    // store_slot_area requires.
    if (gb_start >= end_of(region.start, image_size))
        store_slot_area({region.start, gb_start - region.start}, image_size);
    uint64_t whole = (gb_end - gb_start) / GIB;
    // With more gigabytes than needed, the surplus joins the tail stored below; otherwise all are
    // kept and the demand shrinks.
    if (whole > kaslr.huge_pages_to_keep) {
        gb_end = gb_start + kaslr.huge_pages_to_keep * GIB;
        kaslr.huge_pages_to_keep = 0;
    } else {
        kaslr.huge_pages_to_keep -= whole;
    }
    if (region_end >= end_of(gb_end, image_size))
        store_slot_area({gb_end, region_end - gb_end}, image_size);
}

// Walks upward through the clipped region, offering each gap between avoided ranges that can hold
// the image.
void kaslr_scan_region(const mem_vector& region, uint64_t minimum, uint64_t image_size)
{
    uint64_t start = region.start > minimum ? region.start : minimum;
    uint64_t end = end_of(region.start, region.size);
    if (end > kaslr.memory_limit)
        end = kaslr.memory_limit;
    while (kaslr.slot_area_count < SLOT_AREAS_MAX) {
        // Rounding up from here on would wrap to zero and restart the scan at the bottom of
        // memory.
        if (start > ~static_cast<uint64_t>(0) - (SLOT_ALIGN - 1))
            return;
        start = round_up(start, SLOT_ALIGN);
        if (start > end || end - start < image_size)
            return;
        mem_vector item;
        if (!lowest_overlap(start, end, &item)) {
            kaslr_skip_huge_pages({start, end - start}, image_size);
            return;
        }
        // An item that begins at or below start fails this test, so item.start - start cannot
        // underflow.
        if (item.start >= end_of(start, image_size))
            kaslr_skip_huge_pages({start, item.start - start}, image_size);
        // An overlapping item ends above start, so each pass moves forward and the loop
        // terminates.
        start = end_of(item.start, item.size);
    }
}

// Without immovable regions the whole region is scanned; otherwise only its intersections with
// them are, so the kernel does not land in memory that may be removed.
bool kaslr_process_region(const mem_vector& region, uint64_t minimum, uint64_t image_size)
{
    if (!immovable_count) {
        kaslr_scan_region(region, minimum, image_size);
        return kaslr.slot_area_count >= SLOT_AREAS_MAX;
    }
    uint64_t region_end = end_of(region.start, region.size);
    for (uint32_t i = 0; i < immovable_count && i < IMMOVABLE_REGIONS_MAX; i++) {
        const mem_vector& fixed = immovable_regions[i];
        uint64_t fixed_end = end_of(fixed.start, fixed.size);
        if (!(fixed.start < region_end && region.start < fixed_end))
            continue;
        uint64_t start = fixed.start > region.start ? fixed.start : region.start;
        uint64_t end = fixed_end < region_end ? fixed_end : region_end;
        kaslr_scan_region({start, end - start}, minimum, image_size);
        if (kaslr.slot_area_count >= SLOT_AREAS_MAX)
            return true;
    }
    return false;
}

uint64_t kaslr_slot_address(uint64_t random)
{
    if (!kaslr.slot_total)
        return 0;
    // With areas of 4 and 10 slots, random 25 gives slot 25 % 14 = 11; skipping the first area
    // leaves 7, so the address is the second area's start plus 14 MiB.
    uint64_t slot = random % kaslr.slot_total;
    for (unsigned i = 0; i < kaslr.slot_area_count; i++) {
        const slot_area& area = kaslr.slot_areas[i];
        if (slot < area.count)
            return area.start + slot * SLOT_ALIGN;
        slot -= area.count;
    }
    return 0;
}

// A 64 MiB image has 1 + (1008 - 64) / 2 = 473 slots; random 1000 gives slot 54, an offset of 16 +
// 108 = 124 MiB. An image larger than the area gets the single slot at its start.
uint64_t kaslr_virtual_offset(uint64_t random, uint64_t image_size)
{
    uint64_t slots = image_size <= VIRTUAL_AREA_SIZE ? 1 + (VIRTUAL_AREA_SIZE - image_size) / SLOT_ALIGN : 1;
    return VIRTUAL_AREA_START + (random % slots) * SLOT_ALIGN;
}

void kaslr_choose_location(uint64_t input, uint64_t* output, uint64_t output_size, uint64_t* virt)
{
    if (cmdline_option_flag("nokaslr")) {
        warn_message("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_params* bp = active_boot_params;
    bp->hdr.loadflags |= KASLR_FLAG;
    kaslr.memory_limit = paging_5level ? LIMIT_5LEVEL : LIMIT_4LEVEL;

    // This uses *output as it was on entry, so it must come before the chosen address is stored.
    // If the end is not above input, the size becomes zero and the entry is ignored.
    uint64_t decompressor_end = *output + bp->hdr.init_size;
    kaslr.avoid_list[0] = {input, decompressor_end > input ? decompressor_end - input : 0};
    kaslr.avoid_list[1] = {join_address(bp->hdr.ramdisk_image, bp->ext_ramdisk_image),
                           join_address(bp->hdr.ramdisk_size, bp->ext_ramdisk_size)};
    uint64_t cmdline = cmdline_address();
    if (cmdline)
        kaslr.avoid_list[2] = {cmdline, text_length_within(reinterpret_cast<const char*>(cmdline), COMMAND_LINE_SCAN) + 1};
    kaslr.avoid_list[3] = {reinterpret_cast<uint64_t>(bp), sizeof(boot_params)};
    // The limit must already be set, because the options can only lower it.
    if (cmdline)
        kaslr_parse_memory_options(reinterpret_cast<const char*>(cmdline));
    immovable_count = srat_count_immovable();

    // The floor is the current address or 512 MiB, whichever is lower: an output of 1 GiB still
    // allows slots from 512 MiB up.
    uint64_t minimum = round_up(*output < MINIMUM_CAP ? *output : MINIMUM_CAP, SLOT_ALIGN);
    bool chosen = false;
    if (end_of(minimum, output_size) <= kaslr.memory_limit && !kaslr.memmap_overflow) {
        uint64_t address = random_physical_address(minimum, output_size);
        // An address of 0 means no slot was found; it is rejected here or, if minimum is itself 0,
        // by the next test.
        if (address < minimum || end_of(address, output_size) > kaslr.memory_limit)
            warn_message("Invalid physical address chosen!\n");
        else if (address)
            chosen = true;
        if (chosen)
            *output = address;
    }
    // *output keeps its old value in this case, and the virtual offset is still randomised.
    if (!chosen)
        warn_message("Physical KASLR disabled: no suitable memory region!");

    *virt = kaslr_virtual_offset(kaslr_random_long("Virtual"), output_size);
}
