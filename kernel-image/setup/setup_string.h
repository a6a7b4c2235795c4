#pragma once
// The setup program's small string routines (near texts in the setup segment).
#include <stddef.h>

// Difference of the first differing bytes, 0 when equal.
int setup_strcmp(const char* a, const char* b);
// 0, or -1/+1 by the first differing unsigned bytes within n; a NUL in both ends it with 0.
int setup_strncmp(const char* a, const char* b, size_t n);
size_t setup_strnlen(const char* s, size_t max);
// The text at s starts with prefix.
bool setup_starts_with(const char* s, const char* prefix);
