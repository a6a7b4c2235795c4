#pragma once
// String helpers that need no firmware.

#include <stddef.h>

// Where a case-insensitive (ASCII) copy of suffix ends text: a pointer into text, or
// NULL. An empty suffix matches at the end of text; suffix must not be NULL.
const char16_t* endswith_no_case_internal(const char16_t* text, const char16_t* suffix);
