#pragma once
// Plain comparisons of NUL-terminated byte texts, for the option parsers of
// the decompressor and the EFI stub.
#include <stddef.h>

inline bool text_equals(const char* a, const char* b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

inline bool text_starts_with(const char* text, const char* prefix)
{
    while (*prefix && *text == *prefix) {
        text++;
        prefix++;
    }
    return !*prefix;
}

inline bool text_contains(const char* text, const char* part)
{
    for (; *text; text++)
        if (text_starts_with(text, part))
            return true;
    return false;
}

// Bytes before the NUL, at most max.
inline size_t text_length_within(const char* text, size_t max)
{
    size_t n = 0;
    while (n < max && text[n])
        n++;
    return n;
}
