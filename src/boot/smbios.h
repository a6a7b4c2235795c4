#pragma once
// Strings of the firmware's SMBIOS tables.

// The value of the first type 11 OEM string "key=value", or NULL.
const char* smbios_find_oem_string(const char* key);
