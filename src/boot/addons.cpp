#include "boot/addons.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/util.h"

void named_addon_free_many(named_addon* addons, size_t n)
{
    ASSERT(addons || n == 0);
    if (!addons)
        return;
    for (size_t i = 0; i < n; i++) {
        if (addons[i].filename)
            BS->FreePool(addons[i].filename);
        if (addons[i].blob.iov_base)
            BS->FreePool(addons[i].blob.iov_base);
        addons[i] = named_addon{};
    }
    BS->FreePool(addons);
}

void NamedAddons::append(char16_t* filename, const iovec& blob)
{
    pool_array_append(&items_, &n_, named_addon{filename, blob});
}

// Not built yet: no addon is loaded.
void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char* uname,
                     PoolPtr<char16_t>* cmdline_addons, NamedAddons* dt_addons, NamedAddons* initrd_addons,
                     NamedAddons* ucode_addons)
{
}
