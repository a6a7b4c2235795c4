#include "paging5.h"

// The kernel proper is entered with the firmware's paging depth for now.
EFI_STATUS efi_setup_5level_paging()
{
    return EFI_SUCCESS;
}

void paging_level_switch(const stub_options& options)
{
    (void)options;
}
