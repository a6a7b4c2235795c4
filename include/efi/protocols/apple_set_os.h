#pragma once
// Apple firmware's set-OS protocol (APPLE_SET_OS_PROTOCOL_GUID). Announcing a macOS
// version and vendor makes some Mac models keep their integrated graphics enabled.

#include "efi/guids.h"
#include "efi/types.h"

struct APPLE_SET_OS_PROTOCOL {
    UINT64 Version;
    // Present from Version 1 on.
    EFI_STATUS(EFIAPI* SetOsVersion)(const CHAR8* Version);
    // Present from Version 2 on.
    EFI_STATUS(EFIAPI* SetOsVendor)(const CHAR8* Vendor);
};
static_assert(sizeof(APPLE_SET_OS_PROTOCOL) == 0x18);
static_assert(offsetof(APPLE_SET_OS_PROTOCOL, Version) == 0x00);
static_assert(offsetof(APPLE_SET_OS_PROTOCOL, SetOsVersion) == 0x08);
static_assert(offsetof(APPLE_SET_OS_PROTOCOL, SetOsVendor) == 0x10);
