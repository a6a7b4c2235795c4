#pragma once
// Apple firmware's device-properties protocol (APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID). Only
// its fourth function, which returns every property as one opaque blob, is called here;
// the three before it are kept as untyped slots because nothing here relies on them.

#include "efi/guids.h"
#include "efi/types.h"

inline constexpr UINTN APPLE_DEVICE_PROPERTIES_PROTOCOL_VERSION = 0x10000;

struct APPLE_DEVICE_PROPERTIES_PROTOCOL {
    UINTN Version;
    VOID* Function1;
    VOID* Function2;
    VOID* Function3;
    // With Buffer null or *Size too small: EFI_BUFFER_TOO_SMALL and the needed size in *Size.
    EFI_STATUS(EFIAPI* GetAllProperties)(APPLE_DEVICE_PROPERTIES_PROTOCOL* This, VOID* Buffer, UINT32* Size);
};
static_assert(sizeof(APPLE_DEVICE_PROPERTIES_PROTOCOL) == 0x28);
static_assert(offsetof(APPLE_DEVICE_PROPERTIES_PROTOCOL, Version) == 0x00);
static_assert(offsetof(APPLE_DEVICE_PROPERTIES_PROTOCOL, Function1) == 0x08);
static_assert(offsetof(APPLE_DEVICE_PROPERTIES_PROTOCOL, Function2) == 0x10);
static_assert(offsetof(APPLE_DEVICE_PROPERTIES_PROTOCOL, Function3) == 0x18);
static_assert(offsetof(APPLE_DEVICE_PROPERTIES_PROTOCOL, GetAllProperties) == 0x20);
