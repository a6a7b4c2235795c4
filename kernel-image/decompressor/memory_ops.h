#pragma once
// The image's memory routines.
#include <stddef.h>

#include "libc_names.h"

extern "C" {
// Copies forwards, eight bytes at a time; a destination that starts inside the
// source is copied backwards with a warning instead of corrupting the data.
void* OVLAN_LIBC(memcpy)(void* dst, const void* src, size_t n);
void* OVLAN_LIBC(memmove)(void* dst, const void* src, size_t n);
void* OVLAN_LIBC(memset)(void* dst, int c, size_t n);
int OVLAN_LIBC(memcmp)(const void* a, const void* b, size_t n);
}
