#pragma once
// EFI variable access. Every variable the stub writes is volatile, readable by boot
// services and at runtime (attributes EFI_VARIABLE_ACCESS_VOLATILE).

#include <stddef.h>
#include <stdint.h>

#include "efi/runtime_services.h"
#include "efi/status.h"

inline constexpr UINT32 EFI_VARIABLE_ACCESS_VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Reads a variable into a new pool buffer (*ret_data, freed by the caller) and its size;
// either result may be NULL. On failure both are left untouched.
EFI_STATUS efivar_get_raw(const EFI_GUID* vendor, const char16_t* name, char** ret_data, size_t* ret_size);

// Writes UCS-2 text with its NUL; a NULL value writes 0 bytes, which deletes the variable.
EFI_STATUS efivar_set_str16(const EFI_GUID* vendor, const char16_t* name, const char16_t* value);

// Writes value as decimal UCS-2 text; failures are ignored.
void efivar_set_uint64_str16(const EFI_GUID* vendor, const char16_t* name, uint64_t value);
