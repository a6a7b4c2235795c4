/*
 * Reads the firmware's memory map, leaves boot services with it and turns the final map into e820
 * records. exit_boot drives this: a first, unpublished map sizes the e820 extension, then
 * boot_services_exit reads a published one, has the callback record it in efi_info and exits, and
 * e820_from_efi_map converts what efi_info describes. Allocations must come before the last map
 * read, because a changed map makes its key stale.
 */
#include "memory_map.h"

#include <efi/guids.h>

#include "../shared/boot_params_fields.h"
#include "../shared/setup_data_list.h"
#include "../shared/soft_reserve.h"
#include "firmware.h"
#include "owners.h"
#include "pci_dma.h"
#include "unaccepted.h"

namespace {

// Room for the map to grow between two reads: allocating the buffer or installing a table can
// itself add descriptors.
constexpr uint64_t SPARE_DESCRIPTORS = 32;
// e820_table's 128 records less room for the map growing before the exit.
constexpr uint64_t E820_TABLE_SAFE = E820_TABLE_MAX_ENTRIES - SPARE_DESCRIPTORS;
constexpr uint32_t E820_EXT_RECORD = sizeof(e820_record);

void unpublish(boot_memory_map* map)
{
    // The table entry goes first, so that the system table is not left pointing at freed memory.
    bs::install_configuration_table(&BOOT_MEMORY_MAP_GUID, nullptr);
    bs::free_pool(map);
}

}  // namespace

EFI_STATUS memory_map_refresh(boot_memory_map* map)
{
    // The last call left the used size here; the firmware must be offered the full room again, or
    // a map that grew would be refused.
    map->map_size = map->buffer_size;
    return bs::get_memory_map(&map->map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->map), &map->map_key,
                              &map->desc_size, &map->desc_version);
}

EFI_STATUS memory_map_get(boot_memory_map** out, bool publish)
{
    UINTN size = 0, key = 0, desc_size = 0;
    UINT32 desc_version = 0;
    // With a zero size the call is meant to fail: EFI_BUFFER_TOO_SMALL brings back the needed size
    // and the descriptor size.
    EFI_STATUS status = bs::get_memory_map(&size, nullptr, &key, &desc_size, &desc_version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    // With 48-byte descriptors this adds 32 * 48 = 1536 bytes.
    uint64_t room = size + SPARE_DESCRIPTORS * desc_size;
    boot_memory_map* map = nullptr;
    status = pool_alloc(publish ? EfiACPIReclaimMemory : EfiLoaderData, sizeof(boot_memory_map) + room, &map);
    if (status != EFI_SUCCESS)
        return status;
    // The kernel proper reads the published header as it is: the firmware
    // fills every field but this one.
    map->reserved = 0;
    if (publish) {
        // Installed before the map is read: doing it afterwards could change the map and make
        // map_key stale.
        status = bs::install_configuration_table(&BOOT_MEMORY_MAP_GUID, map);
        if (status != EFI_SUCCESS) {
            bs::free_pool(map);
            return status;
        }
    }
    map->buffer_size = room;
    status = memory_map_refresh(map);
    if (status != EFI_SUCCESS) {
        if (publish)
            unpublish(map);
        else
            bs::free_pool(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

EFI_STATUS boot_services_exit(EFI_HANDLE image, const stub_options& options, exit_boot_context* context,
                              exit_boot_callback callback)
{
    if (options.disable_early_pci_dma)
        pci_dma_disable();

    boot_memory_map* map = nullptr;
    EFI_STATUS status = memory_map_get(&map, true);
    if (status != EFI_SUCCESS)
        return status;

    // From the map read to ExitBootServices nothing may touch the firmware:
    // the callback only writes memory.
    callback(map, context);
    status = bs::exit_boot_services(image, map->map_key);
    // After a first ExitBootServices call the firmware may be partly shut down, so the second read
    // relies on the spare room instead of a new buffer.
    if (status == EFI_INVALID_PARAMETER) {
        // The map changed since it was read: read it again into the same
        // published record and try once more.
        status = memory_map_refresh(map);
        if (status == EFI_SUCCESS) {
            callback(map, context);
            status = bs::exit_boot_services(image, map->map_key);
        }
    }
    if (status != EFI_SUCCESS) {
        unpublish(map);
        return status;
    }
    boot_services_exited = true;
    return EFI_SUCCESS;
}

// Records the map by address, not by copy: the descriptors stay in the pool record, which must
// outlive boot services. Addresses are split in halves, so 0x123456000 is stored as 0x23456000 low
// and 1 high.
EFI_STATUS exit_boot_fill_efi_info(boot_memory_map* map, exit_boot_context* context)
{
    efi_info* info = context->info;
    info->loader_signature = firmware_64bit ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
    uint64_t st = reinterpret_cast<uint64_t>(efi_system_table);
    info->system_table_lo = low32(st);
    info->system_table_hi = high32(st);
    info->desc_size = static_cast<uint32_t>(map->desc_size);
    info->desc_version = map->desc_version;
    uint64_t descriptors = reinterpret_cast<uint64_t>(map->map);
    info->map_lo = low32(descriptors);
    info->map_hi = high32(descriptors);
    info->map_size = static_cast<uint32_t>(map->map_size);
    return EFI_SUCCESS;
}

uint32_t e820_type_of(uint32_t efi_type, uint64_t attribute)
{
    switch (efi_type) {
    // Loader and boot services memory counts as RAM like free memory, since the table is built
    // after the exit.
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
        // Specific-purpose memory is kept apart from ordinary RAM only while soft reserve is on,
        // so stub_options_publish must have run before this is asked.
        if ((attribute & EFI_MEMORY_SP) && soft_reserve_enabled())
            return E820_SPECIFIC_PURPOSE;
        return AddressRangeMemory;
    case EfiUnacceptedMemoryType:
        return AddressRangeMemory;
    case EfiUnusableMemory:
        return AddressRangeUnusable;
    case EfiACPIReclaimMemory:
        return AddressRangeACPI;
    case EfiACPIMemoryNVS:
        return AddressRangeNVS;
    case EfiPersistentMemory:
        return AddressRangePersistentMemory;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return AddressRangeReserved;
    default:
        return 0;
    }
}

void e820_from_efi_map(boot_params* bp, setup_data* extension, uint64_t extension_capacity)
{
    bp->alt_mem_k = 0x8000;
    auto* ext_records = extension ? reinterpret_cast<e820_record*>(extension + 1) : nullptr;

    uint64_t count = 0;
    e820_record* previous = nullptr;
    for (const EFI_MEMORY_DESCRIPTOR& d : memory_descriptors(bp->efi_info)) {
        uint32_t type = e820_type_of(d.Type, d.Attribute);
        if (!type)
            continue;
        uint64_t start = d.PhysicalStart;
        uint64_t length = d.NumberOfPages * EFI_PAGE_SIZE;
        // Unaccepted memory is typed as plain RAM, so this mark is what tells it apart. It comes
        // before merging, so a range absorbed by its neighbour is marked too.
        if (d.Type == EfiUnacceptedMemoryType)
            unaccepted_range_mark(start, start + length);
        // Joins adjacent ranges of one type: RAM at 0x1000 for 0x2000 bytes followed by RAM at
        // 0x3000 for 0x1000 becomes one record of 0x3000 bytes.
        if (previous && previous->type == type && previous->base + previous->length == start) {
            previous->length += length;
            continue;
        }
        e820_record* slot;
        if (count < E820_TABLE_MAX_ENTRIES)
            slot = &bp->e820_table[count];
        else if (ext_records && count - E820_TABLE_MAX_ENTRIES < extension_capacity)
            slot = &ext_records[count - E820_TABLE_MAX_ENTRIES];
        else
            continue;  // No room left: the full map is still in efi_info.
        slot->base = start;
        slot->length = length;
        slot->type = type;
        previous = slot;
        count++;
    }
    // Only the extension supplies slots past 128, so it is not null here. With 130 records, len
    // covers two.
    if (count > E820_TABLE_MAX_ENTRIES) {
        extension->type = SETUP_E820_EXT;
        extension->len = static_cast<uint32_t>(E820_EXT_RECORD * (count - E820_TABLE_MAX_ENTRIES));
        // A loader's list without an end takes nothing more: the table keeps its 128.
        setup_data_append(bp, extension);
    }
    bp->e820_entries = static_cast<uint8_t>(count < E820_TABLE_MAX_ENTRIES ? count : E820_TABLE_MAX_ENTRIES);
}

EFI_STATUS exit_boot(EFI_HANDLE image, boot_params* bp, const stub_options& options)
{
    boot_memory_map* map = nullptr;
    EFI_STATUS status = memory_map_get(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    uint64_t n = memory_map_descriptors(map).size();
    setup_data* extension = nullptr;
    // With n at 96 or less the table alone leaves at least 32 spare records. With n = 100 the
    // extension gets 4, making 132 = 100 + 32 in total.
    uint64_t extension_capacity = n > E820_TABLE_SAFE ? n - E820_TABLE_SAFE : 0;
    if (extension_capacity) {
        status = pool_alloc(EfiLoaderData, sizeof(setup_data) + E820_EXT_RECORD * extension_capacity, &extension);
        if (status != EFI_SUCCESS) {
            bs::free_pool(map);
            return status;
        }
    }

    // Its destructor withdraws and frees the table on a failure; release() keeps it after a
    // successful exit, when free_pool can no longer be called.
    TableOwner unaccepted;
    status = unaccepted_table_publish(map, &unaccepted);
    bs::free_pool(map);
    if (status == EFI_SUCCESS) {
        exit_boot_context context{bp, &bp->efi_info};
        status = boot_services_exit(image, options, &context, exit_boot_fill_efi_info);
    }
    if (status != EFI_SUCCESS) {
        if (extension)
            bs::free_pool(extension);
        return status;
    }
    unaccepted.release();

    // Boot services are gone: from here on only memory is written.
    e820_from_efi_map(bp, extension, extension_capacity);
    return EFI_SUCCESS;
}
