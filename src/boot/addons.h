#pragma once
// Addons: PE images on the boot partition that carry only payload sections.

#include <stddef.h>
#include <stdint.h>

#include "boot/iovec.h"
#include "boot/ownership.h"
#include "efi/protocols/loaded_image.h"

// One collected payload: the addon's file name and a pool copy of the section.
struct named_addon {
    char16_t* filename;
    iovec blob;
};

// Frees each addon's name and blob, then the array (NULL only with n = 0).
void named_addon_free_many(named_addon* addons, size_t n);

// A pool array of addons, each owning its name and blob; all freed with the list.
class NamedAddons {
public:
    NamedAddons() = default;
    ~NamedAddons() { named_addon_free_many(items_, n_); }
    NamedAddons(const NamedAddons&) = delete;
    NamedAddons& operator=(const NamedAddons&) = delete;

    const named_addon* data() const { return items_; }
    size_t size() const { return n_; }

    // Takes the pool name and blob: the array grows by one record, the old one is freed.
    void append(char16_t* filename, const iovec& blob);

private:
    named_addon* items_ = nullptr;
    size_t n_ = 0;
};

// Measures an addon's blob into PCR 12 as a tagged event named by its file, combining the
// result into parameters_measured; false, with the failure logged through failure_format
// (the PCR and the file name), when the measurement failed.
bool measure_addon(const named_addon& addon, uint32_t tag, const char* failure_format, int* parameters_measured);

// Loads the ".addon.efi" files of one directory on the stub's volume, in name order,
// through the firmware (and, under Secure Boot with a shim, its verifier), and appends
// their payload to the given outputs (a NULL output is not collected). A failure that
// ends the pass is logged and returned; an addon that cannot be used is logged and passed
// over.
EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char16_t* directory,
                       const char* uname, PoolPtr<char16_t>* cmdline_addons, NamedAddons* dt_addons,
                       NamedAddons* initrd_addons, NamedAddons* ucode_addons);

// Collects command-line text, devicetrees, initrds and microcode from the global addon
// directory and then the image's own drop-in directory, appending to the outputs.
void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char* uname,
                     PoolPtr<char16_t>* cmdline_addons, NamedAddons* dt_addons, NamedAddons* initrd_addons,
                     NamedAddons* ucode_addons);
