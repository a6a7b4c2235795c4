#pragma once
// A view {base, length in bytes}. Views of the stub's own sections are never freed; a view
// of a pool buffer is owned by whoever holds it.

#include <stddef.h>

#if !defined(_WIN32) && __has_include(<sys/uio.h>)
// Host builds share the C library's definition, which has the same two members.
#include <sys/uio.h>
#else
struct iovec {
    void* iov_base;
    size_t iov_len;
};
#endif

// Set: both base and length are non-zero.
constexpr bool iovec_is_set(const iovec& v) {
    return v.iov_base && v.iov_len > 0;
}

// Valid: a view with a length has a base (an empty view is valid).
constexpr bool iovec_is_valid(const iovec& v) {
    return v.iov_base || v.iov_len == 0;
}
