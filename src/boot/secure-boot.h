#pragma once
// Secure Boot state, a temporary override of the firmware's file-authentication hooks
// that asks a validator of the stub's choosing first, and the shim-based validator.

#include <stddef.h>

#include "efi/protocols/device_path.h"
#include "efi/protocols/security.h"

// True when the image is to be accepted without the firmware's own check. Without a
// buffer (the Security protocol's call) the validator judges by the device path alone.
typedef bool (*security_validator_t)(const void* ctx, const EFI_DEVICE_PATH_PROTOCOL* device_path,
                                     const void* file_buffer, size_t file_size);

// "SecureBoot" can be read, holds a byte, and that byte is not 0. Read afresh each call.
bool secure_boot_is_enabled();

// Bracket one LoadImage call, install right before it and remove right after it,
// whatever it returned. Install hooks each of the two architecture protocols the firmware
// offers; a second install replaces the first. Remove writes the firmware's functions
// back.
void security_override_install(security_validator_t validator, const void* validator_ctx);
void security_override_remove();

// The replacements, as the firmware calls them: the validator first, then, when it
// refuses, the firmware's own function.
EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL* file);
EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* device_path,
                                 VOID* file_buffer, UINTN file_size, BOOLEAN boot_policy);

// Accepts what the shim loader's SHIM_LOCK verifies: the given buffer, or else the file
// that the device path names on its file system. False when there is nothing to verify,
// no shim, or a file larger than shim's 32-bit size.
bool shim_validate(const void* ctx, const EFI_DEVICE_PATH_PROTOCOL* device_path, const void* file_buffer,
                   size_t file_size);
