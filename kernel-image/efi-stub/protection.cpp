#include "protection.h"

// The firmware's page attributes are left as they are for now.
EFI_STATUS memory_range_protect(uint64_t start, uint64_t size)
{
    (void)start;
    (void)size;
    return EFI_SUCCESS;
}
