#pragma once
// EFI_SHELL_PARAMETERS_PROTOCOL, found with EFI_SHELL_PARAMETERS_PROTOCOL_GUID on the image
// handle when a UEFI shell started the image. Argv[0] is the image's own name.

#include "efi/guids.h"
#include "efi/types.h"

typedef VOID* SHELL_FILE_HANDLE;

struct EFI_SHELL_PARAMETERS_PROTOCOL {
    CHAR16** Argv;
    UINTN Argc;
    SHELL_FILE_HANDLE StdIn;
    SHELL_FILE_HANDLE StdOut;
    SHELL_FILE_HANDLE StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 0x28);
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argv) == 0x00);
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 0x08);
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, StdIn) == 0x10);
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, StdOut) == 0x18);
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, StdErr) == 0x20);
