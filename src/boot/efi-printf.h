#pragma once
// The stub's UCS-2 formatter. Conversions: c, s (ls: UCS-2), d, i, u, x, X, p, m (the
// status as text), %; flags ' ', '+', '#', '-', '0'; width and precision, '*' for both;
// h and hh are read and ignored, l, ll, j, t and z all mean 64 bits. Deliberately unlike
// C: '#' writes "0x" for any base, zero padding also applies with a precision, a sign
// character also applies to unsigned conversions, and a NULL string or pointer prints
// "(null)".

#include <stdarg.h>

#include "efi/status.h"

// With allocate clear: writes the result to the console and returns NULL. With allocate
// set: returns the result as a NUL-terminated pool string owned by the caller.
char16_t* printf_internal(EFI_STATUS status, const char* format, va_list ap, bool allocate);

// printf_internal into a pool string, with status EFI_SUCCESS for "%m".
char16_t* str16_printf_alloc(const char* format, ...);

// The "%m" text of a status, or NULL when it has none.
const char* efi_status_to_string(EFI_STATUS status);
