#include "boot/efi-handover.h"

#include "efi/status.h"

// Not built yet: such kernel images are refused.
EFI_STATUS ovlan_exec_efi_handover(EFI_HANDLE parent, const char16_t* cmdline, const iovec& kernel,
                                   const iovec& initrd, size_t size_of_image)
{
    return EFI_UNSUPPORTED;
}
