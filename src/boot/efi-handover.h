#pragma once
// The x86 EFI handover: the stub builds the boot-parameter block itself and calls the
// kernel image's 64-bit handover entry, for images that cannot be started with
// LoadImage/StartImage.

#include <stddef.h>
#include <stdint.h>

#include "boot/iovec.h"
#include "efi/types.h"

// The highest command-line address for a kernel that cannot take one above 4 GiB.
inline constexpr uint64_t CMDLINE_PTR_MAX = 0xA0000;

// Bytes from the kernel image's start to its 64-bit handover entry: past the boot sector
// and the setup sectors (0 of them means 4), then handover_offset + 0x200 into the
// protected-mode part.
uint64_t handover_entry_offset(uint8_t setup_sects, uint32_t handover_offset);

// Checks the kernel's setup header, places a copy of the kernel, the initrd, the command
// line and the boot-parameter block where the kernel can take them, and calls the
// handover entry. Returns only when the kernel was refused, or came back.
EFI_STATUS ovlan_exec_efi_handover(EFI_HANDLE parent, const char16_t* cmdline, const iovec& kernel,
                                   const iovec& initrd, size_t size_of_image);
