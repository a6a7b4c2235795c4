#pragma once
// The kernel image's own formatter, used by the EFI stub's printer and the
// decompressor's formatted fatal error alike.
#include <stdarg.h>
#include <stddef.h>

#include "../decompressor/libc_names.h"

extern "C" {
// Returns the length of the whole output; stores at most size - 1 bytes and a
// NUL. Lengths hh, h, l and ll only; 'l' with 's' or 'c' prints UTF-16 as UTF-8.
int OVLAN_LIBC(vsnprintf)(char* buffer, size_t size, const char* format, va_list args);
int OVLAN_LIBC(snprintf)(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
}

// Converts exactly units UTF-16 units (NULs included, nothing read beyond)
// to UTF-8, keeping whole characters within size - 1 bytes; returns the bytes
// stored before the terminating NUL.
int utf16_to_utf8(char* buffer, size_t size, const char16_t* text, size_t units);
