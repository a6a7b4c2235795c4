/*
 * Tests how a UTF-16 string ends, ignoring ASCII case, by measuring both strings and comparing the
 * suffix with an equally long tail.
 */
#include "fundamental/string-util-fundamental.h"

#include "boot/assert.h"

namespace {

size_t length(const char16_t* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

constexpr char16_t lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

const char16_t* endswith_no_case_internal(const char16_t* text, const char16_t* suffix)
{
    ASSERT(suffix);
    if (!text)
        return nullptr;
    size_t n_text = length(text), n_suffix = length(suffix);
    // Without this check tail would point before the start of text.
    if (n_text < n_suffix)
        return nullptr;
    const char16_t* tail = text + n_text - n_suffix;
    for (size_t i = 0; i < n_suffix; i++)
        if (lower(tail[i]) != lower(suffix[i]))
            return nullptr;
    return tail;
}
