#pragma once
// Secure Boot state and SMBIOS records.
#include <stdint.h>

uint8_t secure_boot_state_get();
// The first SMBIOS record of the type, or null.
const uint8_t* smbios_record_find(uint8_t type);
// The string that the byte at number names, or null.
const char* smbios_record_string(const uint8_t* record, const uint8_t* number);
