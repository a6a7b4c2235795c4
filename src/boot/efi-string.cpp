/*
 * Measures, copies and compares 8-bit and 16-bit text, and decodes UTF-8 into 16-bit units. One
 * bounded scan finds the lengths and also sizes the plain copies, while the comparisons share one
 * rule for NULL pointers. The copies and the decoder hand out new pool memory that the caller must
 * free. Nothing is remembered between calls.
 */
#include "boot/efi-string.h"

#include "boot/util.h"

namespace {

template <class C> size_t length_up_to(const C* s, size_t n)
{
    size_t i = 0;
    // The bound is tested before the unit is read, so s[n] is not touched. With n = SIZE_MAX only
    // a NUL ends the scan, so the text must have one.
    while (i < n && s[i])
        i++;
    return i;
}

template <class C> C* dup_up_to(const C* s, size_t n)
{
    if (!s)
        return nullptr;
    size_t len = length_up_to(s, n);
    // Sized by the text found rather than by n, so a limit of SIZE_MAX does not overflow the sum.
    C* d = xnew_array<C>(len + 1);
    mem_copy(d, s, len * sizeof(C));
    d[len] = C{0};
    return d;
}

}  // namespace

size_t strnlen8(const char* s, size_t n)
{
    return length_up_to(s, n);
}

size_t strlen8(const char* s)
{
    return length_up_to(s, SIZE_MAX);
}

size_t strnlen16(const char16_t* s, size_t n)
{
    return length_up_to(s, n);
}

size_t strlen16(const char16_t* s)
{
    return length_up_to(s, SIZE_MAX);
}

char* str8_dup_n(const char* s, size_t n)
{
    return dup_up_to(s, n);
}

char16_t* str16_dup_n(const char16_t* s, size_t n)
{
    return dup_up_to(s, n);
}

namespace {

template <class T> int compare_pointers(const T* a, const T* b)
{
    // Two NULLs are equal; a single NULL sorts before a real string because its address is lower.
    if (a == b)
        return 0;
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b) ? -1 : 1;
}

constexpr char16_t fold_ascii(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

template <bool nocase> int compare16(const char16_t* a, const char16_t* b)
{
    if (!a || !b)
        return compare_pointers(a, b);
    for (;; a++, b++) {
        char16_t ca = nocase ? fold_ascii(*a) : *a;
        char16_t cb = nocase ? fold_ascii(*b) : *b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == u'\0')
            return 0;
    }
}

}  // namespace

int str16_compare(const char16_t* a, const char16_t* b)
{
    return compare16<false>(a, b);
}

int str16_compare_nocase(const char16_t* a, const char16_t* b)
{
    return compare16<true>(a, b);
}

int str8_compare_n(const char* a, const char* b, size_t n)
{
    // Tested before the pointers, so comparing zero characters gives 0 even when one of them is
    // NULL.
    if (n == 0)
        return 0;
    if (!a || !b)
        return compare_pointers(a, b);
    for (size_t i = 0; i < n; i++) {
        // Bytes from 0x80 up count as negative: 0xC3 (-61) sorts before 'A' (65).
        signed char ca = static_cast<signed char>(a[i]), cb = static_cast<signed char>(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
    return 0;
}

char16_t* utf8_to_str16_dup(const char* s, size_t n)
{
    if (!s || n == 0)
        return nullptr;

    const auto* bytes = reinterpret_cast<const uint8_t*>(s);
    // Each unit written uses up at least one input byte, so n units and the NUL fit.
    char16_t* out = xnew_array<char16_t>(n + 1);
    size_t n_out = 0;
    for (size_t i = 0; i < n && bytes[i] != 0;) {
        uint8_t c = bytes[i];
        if (c < 0x80) {
            out[n_out++] = c;
            i++;
            continue;
        }

        size_t len;
        uint32_t value;
        if ((c & 0xE0) == 0xC0)
            len = 2, value = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            len = 3, value = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            len = 4, value = c & 0x07;
        else if ((c & 0xFC) == 0xF8)
            len = 5, value = c & 0x03;
        else if ((c & 0xFE) == 0xFC)
            len = 6, value = c & 0x01;
        else {
            i++;  // a stray continuation byte, 0xFE or 0xFF
            continue;
        }
        // A sequence cut off by the limit ends the decoding; the text before it is kept.
        if (len > n - i)
            break;

        bool valid = true;
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
        for (size_t k = 1; k < len; k++) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                valid = false;
            value = value << 6 | (bytes[i + k] & 0x3F);
        }
        i += len;
        // Overlong forms are taken as they decode, except one of NUL: that would end the
        // text where the bytes do not.
        if (valid && value != 0 && (value <= 0xD7FF || (value >= 0xE000 && value <= 0xFFFF)))
            out[n_out++] = static_cast<char16_t>(value);
    }
    out[n_out] = u'\0';
    return out;
}
