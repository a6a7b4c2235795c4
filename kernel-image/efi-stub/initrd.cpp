#include "initrd.h"

// No initrd source is consulted yet.
EFI_STATUS initrd_load(const EFI_LOADED_IMAGE_PROTOCOL* image, uint64_t soft_limit, uint64_t hard_limit,
                       initrd_table** table)
{
    (void)image;
    (void)soft_limit;
    (void)hard_limit;
    (void)table;
    return EFI_SUCCESS;
}
