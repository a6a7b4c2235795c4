#pragma once
// Bounded reads of bytes the stub did not produce itself: its own image as loaded, the
// kernel image, addons, load options. Every offset is checked against the size with
// overflow-safe arithmetic before a byte is touched.

#include <stddef.h>
#include <stdint.h>

struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;

    constexpr bool has(size_t off, size_t len) const { return off <= size && len <= size - off; }

    // Little-endian, unaligned; false (and *out untouched) when out of range.
    template <class T> bool read(size_t off, T* out) const
    {
        static_assert(static_cast<T>(-1) > 0, "unsigned integers only");
        if (!has(off, sizeof(T)))
            return false;
        T v = 0;
        for (size_t i = 0; i < sizeof(T); i++)
            v = static_cast<T>(v | static_cast<T>(static_cast<T>(data[off + i]) << (8 * i)));
        *out = v;
        return true;
    }

    // Empty when the range does not lie inside the view.
    constexpr ByteView sub(size_t off, size_t len) const { return has(off, len) ? ByteView{data + off, len} : ByteView{}; }
};
