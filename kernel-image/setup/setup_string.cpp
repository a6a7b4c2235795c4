/*
 * Compares and measures NUL-terminated text byte by byte; the prefix test measures the prefix,
 * then compares that many bytes.
 */
#include "setup_string.h"

int setup_strcmp(const char* a, const char* b)
{
    // Testing a alone is enough: if b ends first, the bytes differ.
    while (*a && *a == *b)
        a++, b++;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

int setup_strncmp(const char* a, const char* b, size_t n)
{
    for (; n > 0; n--, a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
    return 0;
}

size_t setup_strnlen(const char* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

bool setup_starts_with(const char* s, const char* prefix)
{
    size_t n = setup_strnlen(prefix, 0xFFFF);
    // An empty prefix gives n = 0 and matches any text.
    return setup_strncmp(s, prefix, n) == 0;
}
