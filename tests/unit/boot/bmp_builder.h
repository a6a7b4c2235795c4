#pragma once
// BMP files for the splash tests, field by field, so a test can give any header value and
// then damage single bytes.

#include <stdint.h>

#include <array>
#include <ostream>
#include <vector>

#include "efi/protocols/graphics_output.h"
#include "pe_builder.h"

// Screen pixels compared and printed whole, reserved byte included.
inline bool operator==(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& a, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& b)
{
    return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red && a.Reserved == b.Reserved;
}
inline void PrintTo(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& p, std::ostream* os)
{
    *os << "{b " << int(p.Blue) << ", g " << int(p.Green) << ", r " << int(p.Red) << ", x " << int(p.Reserved) << "}";
}

namespace test_bmp {

struct Bmp {
    uint32_t width = 1;
    uint32_t height = 1;
    uint16_t depth = 24;
    uint32_t compression = 0;
    uint32_t info_size = 40;
    uint32_t colours_used = 0;
    // Red, green, blue and alpha masks, written where the information header has room.
    std::array<uint32_t, 4> masks = {};
    // The bytes between the headers and the pixels: the palette, or a gap.
    std::vector<uint8_t> gap;
    // Rows in file order (the bottom row first), each padded with zeros to a multiple of
    // 4 bytes.
    std::vector<std::vector<uint8_t>> rows;
};

inline std::vector<uint8_t> build(const Bmp& b)
{
    std::vector<uint8_t> f(14 + b.info_size, 0);
    f[0] = 'B';
    f[1] = 'M';
    test_pe::put<uint32_t>(f, 10, static_cast<uint32_t>(f.size() + b.gap.size()));
    test_pe::put<uint32_t>(f, 14, b.info_size);
    test_pe::put<uint32_t>(f, 18, b.width);
    test_pe::put<uint32_t>(f, 22, b.height);
    test_pe::put<uint16_t>(f, 26, 1);
    test_pe::put<uint16_t>(f, 28, b.depth);
    test_pe::put<uint32_t>(f, 30, b.compression);
    test_pe::put<uint32_t>(f, 46, b.colours_used);
    for (size_t i = 0; i < 4; i++)
        if (54 + 4 * i + 4 <= f.size())
            test_pe::put<uint32_t>(f, 54 + 4 * i, b.masks[i]);
    f.insert(f.end(), b.gap.begin(), b.gap.end());
    for (auto row : b.rows) {
        row.resize((row.size() + 3) / 4 * 4, 0);
        f.insert(f.end(), row.begin(), row.end());
    }
    test_pe::put<uint32_t>(f, 2, static_cast<uint32_t>(f.size()));
    return f;
}

// Little-endian pixel values, for the rows of 16- and 32-bit pictures.
inline std::vector<uint8_t> le16(std::initializer_list<uint16_t> values)
{
    std::vector<uint8_t> out;
    for (uint16_t v : values)
        out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    return out;
}
inline std::vector<uint8_t> le32(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                               static_cast<uint8_t>(v >> 24)});
    return out;
}

// A palette of n entries: entry i is blue i, green 0x10 + i, red 0x20 + i.
inline std::vector<uint8_t> palette(size_t n)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; i++)
        out.insert(out.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(0x10 + i), static_cast<uint8_t>(0x20 + i), 0});
    return out;
}

}  // namespace test_bmp
