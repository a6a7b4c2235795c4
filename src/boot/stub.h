#pragma once
// The stub's entry point and its boot flow.

#include "efi/system_table.h"

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

// Finds the payload, settles command line and initrd, and starts the kernel image.
EFI_STATUS run(EFI_HANDLE image);
