#include "secure_boot.h"

#include <bootproto/boot_params.h>

// The firmware's variables are not read yet.
uint8_t secure_boot_state_get()
{
    return SECURE_BOOT_MODE_UNKNOWN;
}

const uint8_t* smbios_record_find(uint8_t type)
{
    (void)type;
    return nullptr;
}

const char* smbios_record_string(const uint8_t* record, const uint8_t* number)
{
    (void)record;
    (void)number;
    return nullptr;
}
