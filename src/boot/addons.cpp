#include "boot/addons.h"

// Not built yet: no addon is loaded.
void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char* uname,
                     char16_t** cmdline_addons, named_addon** dt_addons, size_t* n_dt_addons,
                     named_addon** initrd_addons, size_t* n_initrd_addons, named_addon** ucode_addons,
                     size_t* n_ucode_addons)
{
}
