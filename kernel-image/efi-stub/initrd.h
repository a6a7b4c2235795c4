#pragma once
// Loading the initrd and publishing where it is.
#include <stdint.h>

#include <efi/protocols/loaded_image.h>
#include <efi/status.h>

#include "options.h"

struct initrd_table {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(initrd_table) == 16);

// On success *table holds the installed record, or is left alone when no
// initrd was loaded.
EFI_STATUS initrd_load(const stub_options& options, const EFI_LOADED_IMAGE_PROTOCOL* image, uint64_t soft_limit,
                       uint64_t hard_limit, initrd_table** table);

// The files that option (UTF-16, option_size bytes) names in the image's load
// options, one after the other in one EfiLoaderData buffer. EFI_NOT_READY
// (base and size still written, size 0) when they name no file or only empty
// ones; on any failure nothing stays allocated.
EFI_STATUS initrd_load_from_files(const stub_options& options, const EFI_LOADED_IMAGE_PROTOCOL* image,
                                  const char16_t* option, uint32_t option_size, uint64_t soft_limit,
                                  uint64_t hard_limit, EFI_PHYSICAL_ADDRESS* base, uint64_t* size);
