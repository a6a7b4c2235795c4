#pragma once
// Addons: PE images on the boot partition that carry only payload sections.

#include <stddef.h>

#include "boot/iovec.h"
#include "efi/protocols/loaded_image.h"

// One collected payload: the addon's file name and a pool copy of the section.
struct named_addon {
    char16_t* filename;
    iovec blob;
};

// Collects command-line text, devicetrees, initrds and microcode from the global addon
// directory and then the image's own drop-in directory, appending to the outputs.
void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char* uname,
                     char16_t** cmdline_addons, named_addon** dt_addons, size_t* n_dt_addons,
                     named_addon** initrd_addons, size_t* n_initrd_addons, named_addon** ucode_addons,
                     size_t* n_ucode_addons);
