#pragma once
// String routines of the stub: lengths, pool copies and comparisons of 8-bit and UCS-2
// text (UTF-16 code units without surrogate handling, as the firmware uses them).

#include <stddef.h>
#include <stdint.h>

size_t strnlen8(const char* s, size_t n);
size_t strlen8(const char* s);
size_t strnlen16(const char16_t* s, size_t n);
size_t strlen16(const char16_t* s);

// Pool copies of at most n units up to the first NUL, NUL-terminated; NULL for NULL.
// SIZE_MAX means unlimited.
char* str8_dup_n(const char* s, size_t n);
char16_t* str16_dup_n(const char16_t* s, size_t n);
inline char16_t* str16_dup(const char16_t* s) {
    return str16_dup_n(s, SIZE_MAX);
}

// -1, 0 or 1. With a NULL argument the pointers themselves are compared.
int str16_compare(const char16_t* a, const char16_t* b);            // unsigned code units
int str16_compare_nocase(const char16_t* a, const char16_t* b);     // ASCII A-Z folded
int str8_compare_n(const char* a, const char* b, size_t n);         // signed characters

// UCS-2 pool copy of UTF-8 bytes up to the first NUL or n bytes, keeping only characters
// of the basic multilingual plane (five- and six-byte forms are read and dropped); NULL
// for NULL or n = 0.
char16_t* utf8_to_str16_dup(const char* s, size_t n);
