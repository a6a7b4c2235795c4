#pragma once
// EFI_RNG_PROTOCOL, located with EFI_RNG_PROTOCOL_GUID. The algorithm GUIDs
// (EFI_RNG_ALGORITHM_RAW and the others) are in efi/guids.h.

#include "efi/guids.h"
#include "efi/types.h"

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
    EFI_STATUS(EFIAPI* GetInfo)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                                EFI_RNG_ALGORITHM* RNGAlgorithmList);
    // A null algorithm asks for the driver's default one.
    EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* This, const EFI_RNG_ALGORITHM* RNGAlgorithm, UINTN RNGValueLength,
                               UINT8* RNGValue);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 0x10);
static_assert(offsetof(EFI_RNG_PROTOCOL, GetInfo) == 0x00);
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 0x08);
