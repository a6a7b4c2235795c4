#pragma once
// The shim loader's SHIM_LOCK protocol, located with SHIM_LOCK_GUID.
//
// Unlike every firmware protocol, shim's functions use the System V AMD64 calling
// convention (buffer in RDI, size in ESI), so Verify is declared sysv_abi; calling it
// with the firmware's convention would hand shim garbage arguments.

#include "efi/guids.h"
#include "efi/types.h"

struct SHIM_LOCK {
    // EFI_SUCCESS when shim accepts the PE image in Buffer.
    EFI_STATUS(__attribute__((sysv_abi)) * Verify)(const VOID* Buffer, UINT32 Size);
    // Not called by this system; their prototypes are shim's own business.
    VOID* Hash;
    VOID* Context;
};
static_assert(sizeof(SHIM_LOCK) == 0x18);
static_assert(offsetof(SHIM_LOCK, Verify) == 0x00);
static_assert(offsetof(SHIM_LOCK, Hash) == 0x08);
static_assert(offsetof(SHIM_LOCK, Context) == 0x10);
