#pragma once
// Secure Boot state, and a temporary override of the firmware's file-authentication
// hooks that asks a validator of the stub's choosing first.

#include <stddef.h>

#include "efi/protocols/device_path.h"

// True when the image is to be accepted without the firmware's own check.
typedef bool (*security_validator_t)(const void* ctx, const EFI_DEVICE_PATH_PROTOCOL* device_path,
                                     const void* file_buffer, size_t file_size);

bool secure_boot_is_enabled();

// Brackets one LoadImage call.
void security_override_install(security_validator_t validator, const void* validator_ctx);
void security_override_remove();
