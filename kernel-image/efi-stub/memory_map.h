#pragma once
// Reading the firmware's memory map, leaving boot services and the e820 table.
#include <stdint.h>

#include <bootproto/boot_params.h>
#include <efi/system_table.h>

#include "../shared/memory_descriptors.h"
#include "options.h"

// One pool record, header then descriptors; published as a configuration
// table for the kernel proper, so its layout is fixed.
struct boot_memory_map {
    uint64_t map_size;  // bytes of descriptors (before a call: the room offered)
    uint64_t desc_size;
    uint32_t desc_version;
    uint32_t reserved;
    uint64_t map_key;
    uint64_t buffer_size;
    uint8_t map[];
};
static_assert(offsetof(boot_memory_map, map_size) == 0x00);
static_assert(offsetof(boot_memory_map, desc_size) == 0x08);
static_assert(offsetof(boot_memory_map, desc_version) == 0x10);
static_assert(offsetof(boot_memory_map, map_key) == 0x18);
static_assert(offsetof(boot_memory_map, buffer_size) == 0x20);
static_assert(offsetof(boot_memory_map, map) == 0x28);

inline memory_descriptors memory_map_descriptors(const boot_memory_map* map)
{
    return memory_descriptors(reinterpret_cast<uint64_t>(map->map), map->map_size, map->desc_size);
}

struct exit_boot_context {
    boot_params* bp;
    efi_info* info;
};

typedef EFI_STATUS (*exit_boot_callback)(boot_memory_map* map, exit_boot_context* context);

// With publish the record is EfiACPIReclaimMemory and installed under
// BOOT_MEMORY_MAP_GUID; otherwise the caller frees it.
EFI_STATUS memory_map_get(boot_memory_map** out, bool publish);
// Reads the map again into the same record.
EFI_STATUS memory_map_refresh(boot_memory_map* map);
EFI_STATUS boot_services_exit(EFI_HANDLE image, const stub_options& options, exit_boot_context* context,
                              exit_boot_callback callback);
EFI_STATUS exit_boot_fill_efi_info(boot_memory_map* map, exit_boot_context* context);
EFI_STATUS exit_boot(EFI_HANDLE image, boot_params* bp, const stub_options& options);

// The e820 type of a descriptor, or 0 for one that gets no record.
uint32_t e820_type_of(uint32_t efi_type, uint64_t attribute);
// Converts the final map that efi_info describes into e820_table and the
// extension (room for extension_capacity records, may be null). Records that
// fit nowhere are dropped: this runs after the exit and cannot fail.
void e820_from_efi_map(boot_params* bp, setup_data* extension, uint64_t extension_capacity);
