// Bytes of the image tools: the host tools' bounded view and file helpers
// (tools/uki), and the overflow-safe arithmetic the layout code adds.
#pragma once

#include <cstdint>

#include <byte_view.h>
#include <file_io.h>

namespace ovlan {

using uki::ByteView;
using uki::put_le;
using uki::read_file;
using uki::write_file_atomically;

// "a + b" for sizes and addresses; true when it wraps.
inline bool add_overflows(uint64_t a, uint64_t b, uint64_t* sum) { return __builtin_add_overflow(a, b, sum); }

inline uint64_t align_up(uint64_t v, uint64_t alignment) { return (v + alignment - 1) & ~(alignment - 1); }

} // namespace ovlan
