#include "memory_ops.h"

#include <stdint.h>

#include "console.h"
#include "early.h"

// Built without builtins (see CMakeLists.txt) so that these loops stay loops
// instead of turning into calls to themselves. All but memcpy, which may warn
// on the console, are early code (early.h): the boot entries copy with them
// before the image moves.
namespace {

// From this size on a forward copy is one string instruction: processors with
// fast string operations move whole cache lines with it, in general-purpose
// registers only. Every entry into the image runs with the direction flag clear.
constexpr size_t STRING_COPY_MIN = 256;

OVLAN_EARLY void copy_forward(uint8_t* d, const uint8_t* s, size_t n)
{
    if (n >= STRING_COPY_MIN) {
        asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
        return;
    }
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        __builtin_memcpy_inline(d + i, s + i, 8);
    for (; i < n; i++)
        d[i] = s[i];
}

}  // namespace

extern "C" {

void* OVLAN_LIBC(memcpy)(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    if (s < d && static_cast<size_t>(d - s) < n) {
        warn_message("Avoiding potentially unsafe overlapping memcpy()!");
        for (size_t i = n; i > 0; i--)
            d[i - 1] = s[i - 1];
        return dst;
    }
    copy_forward(d, s, n);
    return dst;
}

OVLAN_EARLY void* OVLAN_LIBC(memmove)(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    if (d == s || n == 0)
        return dst;
    // Forwards is right when the destination starts below the source, even
    // where they overlap: each byte is read before anything is written over it.
    if (d < s || static_cast<size_t>(d - s) >= n) {
        copy_forward(d, s, n);
    } else {
        size_t i = n;
        for (; i >= 8; i -= 8)
            __builtin_memcpy_inline(d + i - 8, s + i - 8, 8);
        for (; i > 0; i--)
            d[i - 1] = s[i - 1];
    }
    return dst;
}

OVLAN_EARLY void* OVLAN_LIBC(memset)(void* dst, int c, size_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<uint8_t>(c);
    return dst;
}

OVLAN_EARLY int OVLAN_LIBC(memcmp)(const void* a, const void* b, size_t n)
{
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

}
