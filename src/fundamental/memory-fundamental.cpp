// The few C library routines the compiler may call on its own in freestanding code (for
// copies and clears of structures and arrays). Every freestanding image links these
// (the stub, the test applications, the test kernel); host builds use the C library's.
// Volatile stores keep the compiler from turning the loops back into calls.

#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memcpy(void* dest, const void* src, size_t n)
{
    auto* d = static_cast<volatile uint8_t*>(dest);
    auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; i++)
        d[i] = s[i];
    return dest;
}

void* memmove(void* dest, const void* src, size_t n)
{
    auto* d = static_cast<volatile uint8_t*>(dest);
    auto* s = static_cast<const uint8_t*>(src);
    if (d < s)
        for (size_t i = 0; i < n; i++)
            d[i] = s[i];
    else
        for (size_t i = n; i > 0; i--)
            d[i - 1] = s[i - 1];
    return dest;
}

void* memset(void* dest, int c, size_t n)
{
    auto* d = static_cast<volatile uint8_t*>(dest);
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<uint8_t>(c);
    return dest;
}

int memcmp(const void* a, const void* b, size_t n)
{
    auto* x = static_cast<const uint8_t*>(a);
    auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

}
