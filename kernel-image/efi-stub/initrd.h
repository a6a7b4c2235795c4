#pragma once
// Loading the initrd and publishing where it is.
#include <stdint.h>

#include <efi/protocols/loaded_image.h>
#include <efi/status.h>

struct initrd_table {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(initrd_table) == 16);

// On success *table holds the installed record, or is left alone when no
// initrd was loaded.
EFI_STATUS initrd_load(const EFI_LOADED_IMAGE_PROTOCOL* image, uint64_t soft_limit, uint64_t hard_limit,
                       initrd_table** table);
