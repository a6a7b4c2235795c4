#include "boot/smbios.h"

// Not built yet: no OEM string is found.
const char* smbios_find_oem_string(const char* key)
{
    return nullptr;
}
