#include "boot/secure-boot.h"

// Not built yet: Secure Boot reads as disabled and the firmware's hooks stay in place.

bool secure_boot_is_enabled()
{
    return false;
}

void security_override_install(security_validator_t validator, const void* validator_ctx)
{
}

void security_override_remove()
{
}
