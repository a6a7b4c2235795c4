#pragma once
// Strings of the firmware's SMBIOS structure table, found through the configuration
// tables: the 64-bit ("_SM3_") entry point when it is usable, else the 32-bit ("_SM_")
// one. Every walk stays inside the table the entry point describes; malformed or
// truncated tables give nothing. The pointers returned point into the firmware's table.

#include <stddef.h>
#include <stdint.h>

#include "efi/protocols/smbios.h"
#include "korvane/byte_view.h"

// The structure table of the preferred usable entry point; empty when there is none.
ByteView smbios_structure_table();

// The first structure of the type, or NULL when there is none before the end of the table
// or it is shorter than min_length; *ret_left is then the number of table bytes from its
// start on (0 when none).
const EFI_SMBIOS_TABLE_HEADER* smbios_table_find(uint8_t type, size_t min_length, size_t* ret_left);

// String number n (from 1) of the structure, whose table has `left` bytes from its start
// on (at least its formatted length); NULL when it has no such string.
const char* smbios_get_string(const EFI_SMBIOS_TABLE_HEADER* structure, size_t n, size_t left);

// The value of the first type 11 OEM string "key=value" (possibly empty), or NULL.
const char* smbios_find_oem_string(const char* key);
