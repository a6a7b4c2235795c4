#include "boot/efi-string.h"

#include "boot/util.h"

namespace {

template <class C> size_t length_up_to(const C* s, size_t n)
{
    size_t i = 0;
    while (i < n && s[i])
        i++;
    return i;
}

template <class C> C* dup_up_to(const C* s, size_t n)
{
    if (!s)
        return nullptr;
    size_t len = length_up_to(s, n);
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
    if (n == 0)
        return 0;
    if (!a || !b)
        return compare_pointers(a, b);
    for (size_t i = 0; i < n; i++) {
        signed char ca = static_cast<signed char>(a[i]), cb = static_cast<signed char>(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
    return 0;
}
