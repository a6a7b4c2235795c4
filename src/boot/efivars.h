#pragma once
// EFI variable access.

#include <stdint.h>

#include "efi/types.h"

// Writes value as decimal UCS-2 text, a volatile variable; failures are ignored.
void efivar_set_uint64_str16(const EFI_GUID* vendor, const char16_t* name, uint64_t value);
