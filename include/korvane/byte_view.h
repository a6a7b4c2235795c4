#pragma once
// A bounded view of bytes that are not trusted to be well formed: images, files, load
// options, firmware tables, event logs, archives. Every read is checked against the
// size with overflow-safe arithmetic before a byte is touched, so a read outside the
// view fails instead of running off its end.
//
// Freestanding C++20 without the C++ library: the EFI applications, the kernel image's
// protected-mode code, the test kernel and the host tools all use this one view.

#include <stddef.h>
#include <stdint.h>

struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;

    constexpr ByteView() = default;
    constexpr ByteView(const uint8_t* d, size_t n) : data(d), size(n) {}
    ByteView(const void* p, size_t n) : data(static_cast<const uint8_t*>(p)), size(n) {}

    constexpr bool has(size_t off, size_t len) const { return off <= size && len <= size - off; }

    // Empty when the range does not lie inside the view.
    constexpr ByteView sub(size_t off, size_t len) const { return has(off, len) ? ByteView(data + off, len) : ByteView(); }

    // Unaligned unsigned integers, little-endian (read) or big-endian (read_be); false,
    // with *out untouched, when the value does not lie inside the view.
    template <class T> constexpr bool read(size_t off, T* out) const { return read_ordered<T, false>(off, out); }
    template <class T> constexpr bool read_be(size_t off, T* out) const { return read_ordered<T, true>(off, out); }

private:
    template <class T, bool big_endian> constexpr bool read_ordered(size_t off, T* out) const
    {
        static_assert(static_cast<T>(-1) > 0, "unsigned integers only");
        if (!has(off, sizeof(T)))
            return false;
        T v = 0;
        for (size_t i = 0; i < sizeof(T); i++) {
            size_t shift = 8 * (big_endian ? sizeof(T) - 1 - i : i);
            v = static_cast<T>(v | static_cast<T>(static_cast<T>(data[off + i]) << shift));
        }
        *out = v;
        return true;
    }
};

// Offsets and sizes computed from untrusted fields: "a + b" into *sum, true when the
// exact result does not fit (*sum then holds the wrapped value).
template <class A, class B, class T> constexpr bool add_overflows(A a, B b, T* sum)
{
    return __builtin_add_overflow(a, b, sum);
}

namespace byte_view_detail {
template <class T> struct same {
    using type = T;
};
}  // namespace byte_view_detail

// v rounded up to a multiple of alignment, a power of two; the caller keeps v far enough
// from the type's maximum (or checks with add_overflows first).
template <class T> constexpr T align_up(T v, typename byte_view_detail::same<T>::type alignment)
{
    return static_cast<T>((v + alignment - 1) & ~(alignment - 1));
}
