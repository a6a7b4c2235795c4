#pragma once
// Device paths that name objects in memory: a vendor media node carrying a GUID, then the
// end node (24 bytes). The initrd media device path is one of them: the UKI stub offers
// its initrd over LoadFile2 there, and the kernel image's EFI stub looks for it there.

#include "efi/guids.h"
#include "efi/protocols/device_path.h"

struct [[gnu::packed]] vendor_media_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(vendor_media_device_path) == 24);
static_assert(offsetof(vendor_media_device_path, end) == 20);

constexpr vendor_media_device_path make_vendor_media_device_path(const EFI_GUID& guid) {
    return {{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, guid},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
}

// One object in the program's read-only data: the UKI stub installs and uninstalls the
// provider with this very pointer.
inline constexpr vendor_media_device_path initrd_device_path =
    make_vendor_media_device_path(OVLAN_EFI_INITRD_MEDIA_GUID);
