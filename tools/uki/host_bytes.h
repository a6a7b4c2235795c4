// Host-only conveniences around the shared bounded view: a view of a whole byte vector,
// and little-endian writes into a vector the caller has sized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <korvane/byte_view.h>

inline ByteView view_of(const std::vector<uint8_t>& v) { return ByteView(v.data(), v.size()); }

// Positions come from a layout already checked against the buffer; at() still refuses
// one that is not.
template <class T> void put_le(std::vector<uint8_t>& buf, size_t off, T v)
{
    static_assert(std::is_unsigned_v<T>);
    for (size_t i = 0; i < sizeof(T); i++)
        buf.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
