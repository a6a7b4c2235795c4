// Bounded little-endian access to bytes read from files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace uki {

// A read-only view of untrusted bytes: every read is checked against the size.
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;

    ByteView() = default;
    ByteView(const uint8_t* d, size_t n) : data(d), size(n) {}
    explicit ByteView(const std::vector<uint8_t>& v) : data(v.data()), size(v.size()) {}

    bool has(size_t off, size_t len) const { return off <= size && len <= size - off; }

    template <class T> bool read(size_t off, T* out) const
    {
        static_assert(std::is_unsigned_v<T>);
        if (!has(off, sizeof(T)))
            return false;
        T v = 0;
        for (size_t i = 0; i < sizeof(T); i++)
            v |= static_cast<T>(static_cast<T>(data[off + i]) << (8 * i));
        *out = v;
        return true;
    }

    // Empty when the range does not lie inside the view.
    ByteView sub(size_t off, size_t len) const { return has(off, len) ? ByteView(data + off, len) : ByteView(); }
};

// Writes v little-endian into a buffer the caller has sized; positions come
// from a layout already checked against the buffer.
template <class T> void put_le(std::vector<uint8_t>& buf, size_t off, T v)
{
    static_assert(std::is_unsigned_v<T>);
    for (size_t i = 0; i < sizeof(T); i++)
        buf.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace uki
