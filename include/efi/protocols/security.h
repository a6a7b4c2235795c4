#pragma once
// The PI security architecture protocols through which the firmware's image loader asks
// whether a file may be loaded (EFI_SECURITY_ARCH_PROTOCOL_GUID,
// EFI_SECURITY2_ARCH_PROTOCOL_GUID). Each has a single member, so replacing that one
// function pointer hooks the check.

#include "efi/guids.h"
#include "efi/types.h"

struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL* This,
                                                                   UINT32 AuthenticationStatus,
                                                                   const EFI_DEVICE_PATH_PROTOCOL* File);

typedef EFI_STATUS(EFIAPI* EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                                              const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                              VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY_ARCH_PROTOCOL {
    EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);
static_assert(offsetof(EFI_SECURITY_ARCH_PROTOCOL, FileAuthenticationState) == 0);

struct EFI_SECURITY2_ARCH_PROTOCOL {
    EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);
static_assert(offsetof(EFI_SECURITY2_ARCH_PROTOCOL, FileAuthentication) == 0);
