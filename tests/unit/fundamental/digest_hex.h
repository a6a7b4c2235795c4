#pragma once
// Digests as lower-case hexadecimal, for comparisons with published vectors and OpenSSL.

#include <stddef.h>
#include <stdint.h>

#include <string>

inline std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
