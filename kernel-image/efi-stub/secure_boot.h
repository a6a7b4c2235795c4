#pragma once
// Secure Boot state and SMBIOS records.
#include <stdint.h>

#include <efi/types.h>

// GetVariable through the runtime services.
EFI_STATUS runtime_variable_get(const char16_t* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                void* data);
// SECURE_BOOT_MODE_UNKNOWN, _DISABLED or _ENABLED, from the firmware's
// SecureBoot and SetupMode variables and the shim loader's MokSBStateRT.
uint8_t secure_boot_state_get();
// The first SMBIOS record of the type, or null.
const uint8_t* smbios_record_find(uint8_t type);
// The string that the byte at number (inside the record's formatted part)
// names, or null; 0 and 1 both name the first string.
const char* smbios_record_string(const uint8_t* record, const uint8_t* number);
