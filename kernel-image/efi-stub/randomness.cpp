/*
 * Draws random bytes from the firmware, builds the seed table that is passed on as a configuration
 * table, and allocates pages at a randomly chosen place. random_seed_table_refresh fills one new
 * table in a fixed order, from the RNG protocol, the variable and the previous table, and installs
 * it only if one of the first two gave bytes. random_pages_alloc goes over the memory map twice,
 * first to count the possible slots and then to reach the chosen one; its random number comes from
 * the caller.
 */
#include "randomness.h"

#include <efi/guids.h>
#include <efi/protocols/rng.h>

#include "../decompressor/memory_ops.h"
#include "../shared/memory_descriptors.h"
#include "../shared/soft_reserve.h"
#include "efi32.h"
#include "firmware.h"
#include "helpers.h"
#include "memory_map.h"
#include "print.h"

namespace {

constexpr uint32_t SEED_RNG_BYTES = 32;
constexpr uint32_t PREVIOUS_SEED_MAX = 512;
constexpr char16_t RANDOM_SEED_VARIABLE[] = u"RandomSeed";

EFI_STATUS get_rng(void* rng, const EFI_RNG_ALGORITHM* algorithm, uint64_t size, void* buffer)
{
    return fw::call(FW_FN(rng, EFI_RNG_PROTOCOL, EFI_RNG_PROTOCOL32, GetRNG), static_cast<EFI_RNG_PROTOCOL*>(rng),
                    algorithm, static_cast<UINTN>(size), static_cast<UINT8*>(buffer));
}

// bytes must cover the header and all seed space behind it, since whatever is not zeroed here
// stays readable in the freed pool memory.
void wipe_and_free(random_seed_table* table, uint64_t bytes)
{
    OVLAN_LIBC(memset)(table, 0, bytes);
    bs::free_pool(table);
}

void seed_warning(const char* message, bool previous)
{
    stub_print(STUB_WARNING "WARNING: %s\n", message);
    if (previous)
        stub_print(STUB_WARNING "WARNING: Retaining bootloader-supplied seed only\n");
}

// One region's slots for pages of rounded bytes at alignment in [lowest, highest].
struct region_slots {
    uint64_t first;
    uint64_t count;
};

// Alignment must be a power of two, as the masks rely on it. With alignment 0x200000 and rounded
// 0x300000, a region from 0x100000 to 0x9FFFFF that lies within the limits has first 0x200000 and
// last 0x600000, so 3 slots; slots may overlap one another.
region_slots slots_of(const EFI_MEMORY_DESCRIPTOR& d, uint64_t rounded, uint64_t alignment, uint64_t lowest,
                      uint64_t highest)
{
    // Comparing page counts instead of byte sizes keeps the multiplication below from overflowing.
    if (d.NumberOfPages == 0 || d.NumberOfPages > (~static_cast<uint64_t>(0) - d.PhysicalStart) / EFI_PAGE_SIZE)
        return {0, 0};
    // This is the last byte of the region, not the one behind it, to match the inclusive highest.
    uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE - 1;
    if (end > highest)
        end = highest;
    // Without this test the subtraction that gives last could wrap round to a huge address.
    if (end < rounded)
        return {0, 0};
    uint64_t start = d.PhysicalStart > lowest ? d.PhysicalStart : lowest;
    // Rounding such a start up to the alignment would wrap past the top of the address space.
    if (start > ~static_cast<uint64_t>(0) - (alignment - 1))
        return {0, 0};
    uint64_t first = (start + alignment - 1) & ~(alignment - 1);
    uint64_t last = (end - (rounded - 1)) & ~(alignment - 1);
    if (last < first)
        return {first, 0};
    return {first, (last - first) / alignment + 1};
}

// Both passes of random_pages_alloc have to use this same test; if they differed, target would
// point into slots that were never counted.
bool region_eligible(const EFI_MEMORY_DESCRIPTOR& d)
{
    return d.Type == EfiConventionalMemory && !(d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) &&
           !((d.Attribute & EFI_MEMORY_SP) && soft_reserve_enabled());
}

}  // namespace

EFI_STATUS efi_rng_get(uint64_t size, void* buffer)
{
    void* rng = nullptr;
    EFI_STATUS status = bs::locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
    if (status != EFI_SUCCESS)
        return status;
    if (!rng)
        return EFI_NOT_FOUND;
    return get_rng(rng, nullptr, size, buffer);
}

EFI_STATUS random_seed_table_refresh()
{
    void* rng = nullptr;
    EFI_STATUS rng_status = bs::locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
    bool have_rng = rng_status == EFI_SUCCESS && rng;

    // Asking without a buffer only learns the size, so the status is not needed: a size still at
    // zero means there is no variable to use.
    UINTN variable_size = 0;
    rt::get_variable(RANDOM_SEED_VARIABLE, &RANDOM_SEED_TABLE_GUID, nullptr, &variable_size, nullptr);
    if (!have_rng && !variable_size)
        return rng_status;

    auto* previous = static_cast<random_seed_table*>(config_table_find(&RANDOM_SEED_TABLE_GUID));
    // A previous seed of more than 512 bytes counts as zero here and is neither copied nor freed.
    uint32_t previous_size = previous && previous->size <= PREVIOUS_SEED_MAX ? previous->size : 0;
    bool merge_previous = previous && previous->size <= PREVIOUS_SEED_MAX;

    uint64_t bytes = sizeof(random_seed_table) + (have_rng ? SEED_RNG_BYTES : 0);
    // An overflowing sum becomes the largest value, a request no pool can meet, so it ends in the
    // ordinary allocation failure below.
    if (__builtin_add_overflow(bytes, variable_size, &bytes) || __builtin_add_overflow(bytes, previous_size, &bytes))
        bytes = ~static_cast<uint64_t>(0);
    random_seed_table* table = nullptr;
    // An operating system leaves ACPI reclaim memory alone until it has read the tables there, so
    // the seed outlives boot services.
    EFI_STATUS status = pool_alloc(EfiACPIReclaimMemory, bytes, &table);
    if (status != EFI_SUCCESS) {
        seed_warning("Failed to allocate memory for RNG seed.", previous);
        return status;
    }

    uint64_t filled = 0;
    if (have_rng) {
        // The raw algorithm is tried first; firmware that does not offer it is asked again with
        // null, which means its default algorithm.
        status = get_rng(rng, &EFI_RNG_ALGORITHM_RAW, SEED_RNG_BYTES, table->bits);
        if (status == EFI_UNSUPPORTED)
            status = get_rng(rng, nullptr, SEED_RNG_BYTES, table->bits);
        if (status == EFI_SUCCESS)
            filled = SEED_RNG_BYTES;
    }
    if (variable_size) {
        // The variable's bytes go directly behind the RNG's. If the RNG gave nothing, filled is 0
        // and they start at the front.
        UINTN read = variable_size;
        status = rt::get_variable(RANDOM_SEED_VARIABLE, &RANDOM_SEED_TABLE_GUID, nullptr, &read, table->bits + filled);
        // A value that is not gone from the variable store is no secret of
        // this boot any more: it is never used.
        if (status == EFI_SUCCESS && read <= variable_size)
            status = rt::set_variable(RANDOM_SEED_VARIABLE, &RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
        else if (status == EFI_SUCCESS)
            status = EFI_BUFFER_TOO_SMALL;
        if (status == EFI_SUCCESS)
            filled += read;
        else
            OVLAN_LIBC(memset)(table->bits + filled, 0, variable_size);
    }
    // The previous seed does not count here: without fresh bytes the old table stays installed as
    // it is.
    if (!filled) {
        wipe_and_free(table, bytes);
        seed_warning("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable", previous);
        return EFI_NOT_FOUND;
    }

    if (merge_previous) {
        OVLAN_LIBC(memcpy)(table->bits + filled, previous->bits, previous_size);
        filled += previous_size;
    }
    // The size covers only bytes really filled, which can be fewer than were allocated. With 32
    // RNG bytes, a 64-byte variable that could not be deleted and a 32-byte previous seed, it is
    // 64, not 128.
    table->size = static_cast<uint32_t>(filled);
    // Installing replaces the entry under the same GUID. The previous table may be wiped only
    // after this has succeeded, because until then it is still the installed one.
    status = bs::install_configuration_table(&RANDOM_SEED_TABLE_GUID, table);
    if (status != EFI_SUCCESS) {
        wipe_and_free(table, bytes);
        seed_warning("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable", previous);
        return status;
    }
    if (merge_previous && previous_size)
        wipe_and_free(previous, sizeof(random_seed_table) + previous_size);
    return EFI_SUCCESS;
}

EFI_STATUS random_pages_alloc(uint64_t size, uint64_t alignment, EFI_PHYSICAL_ADDRESS* address, uint32_t random,
                              EFI_MEMORY_TYPE memory_type, uint64_t lowest, uint64_t highest)
{
    boot_memory_map* map = nullptr;
    EFI_STATUS status = memory_map_get(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    // Starting one alignment step up means that address 0 is never chosen.
    if (!lowest)
        lowest = alignment;
    uint64_t pages = size_to_pages(size);
    uint64_t rounded = pages * EFI_PAGE_SIZE;
    memory_descriptors descriptors = memory_map_descriptors(map);

    uint64_t total = 0, reliable_total = 0;
    for (const EFI_MEMORY_DESCRIPTOR& d : descriptors) {
        if (!region_eligible(d))
            continue;
        uint64_t slots = slots_of(d, rounded, alignment, lowest, highest).count;
        total += slots;
        if (d.Attribute & EFI_MEMORY_MORE_RELIABLE)
            reliable_total += slots;
    }
    // As soon as one more-reliable region has a slot, only such regions are used.
    bool reliable_only = reliable_total != 0;
    if (reliable_only)
        total = reliable_total;

    // The random value spread proportionally over the slots: 0 is the first.
    uint64_t target = static_cast<uint64_t>((static_cast<unsigned __int128>(total) * random) >> 32);
    // This stays the result when no region has a slot.
    status = EFI_OUT_OF_RESOURCES;
    // The second pass takes each region's count off target until it falls inside one. With regions
    // of 3 and 5 slots and random 0x80000000, target is 4; the first region leaves 1, so the
    // second slot of the second region is taken.
    for (const EFI_MEMORY_DESCRIPTOR& d : descriptors) {
        if (!total)
            break;
        if (!region_eligible(d) || (reliable_only && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)))
            continue;
        region_slots slots = slots_of(d, rounded, alignment, lowest, highest);
        if (target >= slots.count) {
            target -= slots.count;
            continue;
        }
        EFI_PHYSICAL_ADDRESS at = slots.first + target * alignment;
        // If the firmware refuses this exact address, its status is returned without trying
        // another slot, and *address stays unwritten.
        status = bs::allocate_pages(AllocateAddress, memory_type, pages, &at);
        if (status == EFI_SUCCESS)
            *address = at;
        break;
    }
    bs::free_pool(map);
    return status;
}
