#pragma once
// The x86 EFI handover: the stub builds the boot-parameter block itself and calls the
// kernel image's 64-bit handover entry, for images that cannot be started with
// LoadImage/StartImage.

#include <stddef.h>

#include "boot/iovec.h"
#include "efi/types.h"

EFI_STATUS ovlan_exec_efi_handover(EFI_HANDLE parent, const char16_t* cmdline, const iovec& kernel,
                                   const iovec& initrd, size_t size_of_image);
