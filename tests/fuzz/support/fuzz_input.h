#pragma once
// The bytes of one fuzz input, taken from the front: control values first, then the
// parser's own bytes. Past the end every value reads as zero and every range as empty, so
// that a short input is simply a small case.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "korvane/byte_view.h"

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    template <class T> T take()
    {
        T v{};
        size_t n = sizeof v < size_ - at_ ? sizeof v : size_ - at_;
        memcpy(&v, data_ + at_, n);
        at_ += n;
        return v;
    }
    // Up to n bytes.
    ByteView take_bytes(size_t n)
    {
        if (n > size_ - at_)
            n = size_ - at_;
        ByteView v(data_ + at_, n);
        at_ += n;
        return v;
    }
    // The bytes up to the next NUL (taken too) or the end.
    std::string take_string()
    {
        std::string s;
        while (at_ < size_ && data_[at_])
            s += static_cast<char>(data_[at_++]);
        if (at_ < size_)
            at_++;
        return s;
    }
    // Everything left.
    ByteView rest() { return take_bytes(size_ - at_); }
    size_t left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A copy of the bytes in a buffer of exactly their size, so that the sanitizer sees any
// read past their end (the fuzzer's own buffer may be larger).
inline std::vector<uint8_t> exact_copy(ByteView v)
{
    return std::vector<uint8_t>(v.data, v.data + v.size);
}
