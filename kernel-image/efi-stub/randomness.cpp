#include "randomness.h"

#include "firmware.h"
#include "helpers.h"
#include "memory_map.h"
#include "options.h"

// No RNG protocol is used yet.
EFI_STATUS efi_rng_get(uint64_t size, void* buffer)
{
    (void)size;
    (void)buffer;
    return EFI_UNSUPPORTED;
}

EFI_STATUS random_seed_table_refresh()
{
    return EFI_UNSUPPORTED;
}

// Until placement is randomised this takes what a random value of 0 takes:
// the first suitable slot in memory-map order.
EFI_STATUS random_pages_alloc(uint64_t size, uint64_t alignment, EFI_PHYSICAL_ADDRESS* address, uint32_t random,
                              EFI_MEMORY_TYPE memory_type, uint64_t lowest, uint64_t highest)
{
    (void)random;
    boot_memory_map* map = nullptr;
    EFI_STATUS status = memory_map_get(&map, false);
    if (status != EFI_SUCCESS)
        return status;
    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    if (!lowest)
        lowest = alignment;
    uint64_t pages = size_to_pages(size);
    uint64_t bytes = pages * EFI_PAGE_SIZE;

    status = EFI_OUT_OF_RESOURCES;
    uint64_t n = map->desc_size ? map->map_size / map->desc_size : 0;
    for (uint64_t i = 0; i < n; i++) {
        const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map->map + i * map->desc_size);
        if (d->Type != EfiConventionalMemory || (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) ||
            ((d->Attribute & EFI_MEMORY_SP) && soft_reserve_enabled()))
            continue;
        uint64_t end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE - 1;
        if (end > highest)
            end = highest;
        uint64_t start = d->PhysicalStart > lowest ? d->PhysicalStart : lowest;
        start = (start + alignment - 1) & ~(alignment - 1);
        if (start < d->PhysicalStart || end < start || end - start < bytes - 1)
            continue;
        EFI_PHYSICAL_ADDRESS at = start;
        status = bs::allocate_pages(AllocateAddress, memory_type, pages, &at);
        if (status == EFI_SUCCESS)
            *address = at;
        break;
    }
    bs::free_pool(map);
    return status;
}
