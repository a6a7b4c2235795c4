// Files the image build tool tests run on, named by the build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"

inline std::vector<uint8_t> load(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(ovlan::read_file(path, &bytes, &error)) << error;
    return bytes;
}

template <class T> T get_le(const std::vector<uint8_t>& b, size_t at)
{
    T v = 0;
    EXPECT_TRUE(view_of(b).read(at, &v)) << "read at " << at;
    return v;
}
