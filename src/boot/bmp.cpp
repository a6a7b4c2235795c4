/*
 * Checks a BMP file held in memory and turns it into screen pixels in two steps. bmp_parse
 * validates the headers, the sizes and, at indexed depths, the palette indices, then describes the
 * picture as views into the file, so the file's bytes must stay in place until the conversion is
 * done. bmp_convert makes no checks of its own and must be given a picture that bmp_parse
 * accepted.
 */
#include "boot/bmp.h"

namespace {

// Offsets of the fields read, from the start of the file.
constexpr size_t BMP_FILE_SIZE = 2;
constexpr size_t BMP_PIXEL_OFFSET = 10;
constexpr size_t BMP_INFO_SIZE = 14;
constexpr size_t BMP_WIDTH = 18;
constexpr size_t BMP_HEIGHT = 22;
constexpr size_t BMP_DEPTH = 28;
constexpr size_t BMP_COMPRESSION = 30;
constexpr size_t BMP_COLOURS_USED = 46;
constexpr size_t BMP_RED_MASK = 54;
constexpr size_t BMP_GREEN_MASK = 58;
constexpr size_t BMP_BLUE_MASK = 62;
constexpr size_t BMP_ALPHA_MASK = 66;

constexpr size_t BMP_FILE_HEADER_SIZE = 14;
constexpr size_t BMP_MIN_FILE_SIZE = 54;
constexpr uint32_t BMP_MIN_INFO_SIZE = 40;
// With the 14-byte file header, 52 reaches byte 66, just past the blue mask, and 56 reaches byte
// 70, just past the alpha mask.
constexpr uint32_t BMP_INFO_SIZE_WITH_MASKS = 52;
constexpr uint32_t BMP_INFO_SIZE_WITH_ALPHA = 56;

constexpr uint32_t BMP_COMPRESSION_NONE = 0;
constexpr uint32_t BMP_COMPRESSION_BITFIELDS = 3;

// Larger pictures are refused.
constexpr uint64_t BMP_MAX_PIXEL_BYTES = 0x4000000;

bmp_channel channel(uint32_t mask)
{
    // __builtin_ctz is undefined for 0, so an absent channel stays all zero. A mask of 0x7C00
    // gives shift 10 and bits 5.
    if (mask == 0)
        return bmp_channel{};
    return bmp_channel{mask, static_cast<uint8_t>(__builtin_ctz(mask)), static_cast<uint8_t>(__builtin_popcount(mask))};
}

// The channel's value in 8 bits: narrower channels are scaled up, wider ones cut to
// their top 8 bits. The channel has at least one bit.
uint8_t channel_value(uint32_t v, const bmp_channel& c)
{
    uint64_t x = (v & c.mask) >> c.shift;
    if (c.bits > 8)
        return static_cast<uint8_t>(x >> (c.bits - 8));
    // A 5-bit channel is multiplied by 255 / 31 = 8, so 31 becomes 248.
    return static_cast<uint8_t>(x * (255u / ((1u << c.bits) - 1)));
}

bool indexed(uint16_t depth)
{
    return depth <= 8;
}

// The palette index of pixel x of a row of a 1-, 4- or 8-bit picture: the most
// significant bits hold the leftmost pixel.
uint32_t palette_index(const uint8_t* row, uint32_t x, uint16_t depth)
{
    switch (depth) {
    case 1:
        return (row[x / 8] >> (7 - x % 8)) & 0x1;
    case 4:
        // At 4 bits, x = 3 takes the low half of row[1].
        return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
    default:
        return row[x];
    }
}

const uint8_t* row_at(const bmp_picture& p, uint32_t r)
{
    return p.rows.data + size_t{r} * p.row_size;
}

bool palette_indices_valid(const bmp_picture& p)
{
    uint64_t n_colours = p.palette.size / 4;
    if (n_colours >= (uint64_t{1} << p.depth))
        return true;  // no index can lie beyond it
    // Checking the pixels here is what lets bmp_convert index the palette without a bound check.
    for (uint32_t r = 0; r < p.height; r++)
        for (uint32_t x = 0; x < p.width; x++)
            if (palette_index(row_at(p, r), x, p.depth) >= n_colours)
                return false;
    return true;
}

uint8_t blend(uint8_t old, uint8_t c, uint8_t a)
{
    // The weights add up to 255 while the shift divides by 256, so 255 at full alpha gives 65025
    // >> 8 = 254.
    return static_cast<uint8_t>((old * (255u - a) + c * a) >> 8);
}

}  // namespace

bool bmp_parse(ByteView file, bmp_picture* ret)
{
    if (file.size < BMP_MIN_FILE_SIZE || file.data[0] != 'B' || file.data[1] != 'M')
        return false;
    uint32_t file_size, pixel_offset, info_size, width, height, compression, colours_used;
    uint16_t depth;
    if (!file.read(BMP_FILE_SIZE, &file_size) || !file.read(BMP_PIXEL_OFFSET, &pixel_offset) ||
        !file.read(BMP_INFO_SIZE, &info_size) || !file.read(BMP_WIDTH, &width) || !file.read(BMP_HEIGHT, &height) ||
        !file.read(BMP_DEPTH, &depth) || !file.read(BMP_COMPRESSION, &compression) ||
        !file.read(BMP_COLOURS_USED, &colours_used))
        return false;
    // An offset within the file keeps file_size - pixel_offset below from wrapping around.
    if (file_size != file.size || pixel_offset > file_size || info_size < BMP_MIN_INFO_SIZE)
        return false;

    bool plain = compression == BMP_COMPRESSION_NONE;
    bool bitfields = compression == BMP_COMPRESSION_BITFIELDS;
    switch (depth) {
    case 1:
    case 4:
    case 8:
    case 24:
        if (!plain)
            return false;
        break;
    case 16:
    case 32:
        if (!plain && !bitfields)
            return false;
        break;
    default:
        return false;
    }
    if (width == 0 || height == 0)
        return false;

    // In 64 bits: a width of 2^32 - 1 at 32 bits per pixel needs 34 bits of row size,
    // and the product with the height up to 66.
    uint64_t row_size = (uint64_t{width} * depth + 31) / 32 * 4;
    uint64_t pixel_bytes;
    // A picture 3 pixels wide at 24 bits has 72 bits per row, padded to 12 bytes. A negative
    // height, which marks a top-down file, reads as at least 2^31 and so exceeds the pixel limit.
    if (__builtin_mul_overflow(row_size, uint64_t{height}, &pixel_bytes) ||
        pixel_bytes > file_size - pixel_offset || pixel_bytes > BMP_MAX_PIXEL_BYTES)
        return false;

    // The gap between the headers and the pixels is the palette, and a picture of up to
    // 8 bits per pixel must have one.
    uint64_t palette_offset = BMP_FILE_HEADER_SIZE + uint64_t{info_size};
    if (pixel_offset < palette_offset)
        return false;
    uint64_t gap = pixel_offset - palette_offset;
    // A count of 0 means the full palette at indexed depths: 16 colours at 4 bits, so the gap must
    // be 64 bytes. Deeper pictures may have no gap, or one that their stated count fills exactly.
    uint64_t n_colours = colours_used ? colours_used : indexed(depth) ? uint64_t{1} << depth : 0;
    if ((indexed(depth) || gap > 0) && gap != n_colours * 4)
        return false;

    // Filled in a local, so *ret is written only once every check has passed.
    bmp_picture p = {};
    p.width = width;
    p.height = height;
    p.depth = depth;
    p.row_size = row_size;
    p.rows = file.sub(pixel_offset, pixel_bytes);
    if (indexed(depth)) {
        p.palette = file.sub(palette_offset, gap);
        if (!palette_indices_valid(p))
            return false;
    }

    if (depth == 16 || depth == 32) {
        // The defaults are 5-5-5 for 16 bits and 8-8-8 for 32; they stay in force unless header
        // masks replace them. An alpha mask of 0 means opaque.
        uint32_t red = depth == 16 ? 0x7C00 : 0xFF0000, green = depth == 16 ? 0x03E0 : 0xFF00,
                 blue = depth == 16 ? 0x001F : 0xFF, alpha = 0;
        // Masks in the header count only for a picture that says it has them.
        if (bitfields && info_size >= BMP_INFO_SIZE_WITH_MASKS &&
            (!file.read(BMP_RED_MASK, &red) || !file.read(BMP_GREEN_MASK, &green) ||
             !file.read(BMP_BLUE_MASK, &blue)))
            return false;
        if (bitfields && info_size >= BMP_INFO_SIZE_WITH_ALPHA && !file.read(BMP_ALPHA_MASK, &alpha))
            return false;
        // channel_value divides by (1 << bits) - 1, which an empty mask would make zero.
        if (red == 0 || green == 0 || blue == 0)
            return false;
        p.red = channel(red);
        p.green = channel(green);
        p.blue = channel(blue);
        p.alpha = channel(alpha);
    }

    *ret = p;
    return true;
}

void bmp_convert(const bmp_picture& p, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer)
{
    for (uint32_t r = 0; r < p.height; r++) {
        const uint8_t* row = row_at(p, r);
        // Stored rows run bottom up: with height 4, r = 0 is written to output row 3.
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL* out = buffer + size_t{p.height - 1 - r} * p.width;
        for (uint32_t x = 0; x < p.width; x++, out++) {
            if (indexed(p.depth)) {
                const uint8_t* colour = p.palette.data + 4 * size_t{palette_index(row, x, p.depth)};
                out->Blue = colour[0];
                out->Green = colour[1];
                out->Red = colour[2];
                continue;
            }
            if (p.depth == 24) {
                out->Blue = row[3 * size_t{x}];
                out->Green = row[3 * size_t{x} + 1];
                out->Red = row[3 * size_t{x} + 2];
                continue;
            }
            uint32_t v = p.depth == 16 ? uint32_t{row[2 * size_t{x}]} | uint32_t{row[2 * size_t{x} + 1]} << 8
                                       : uint32_t{row[4 * size_t{x}]} | uint32_t{row[4 * size_t{x} + 1]} << 8 |
                                             uint32_t{row[4 * size_t{x} + 2]} << 16 |
                                             uint32_t{row[4 * size_t{x} + 3]} << 24;
            // Without an alpha mask a is 255 and the old pixel's weight is 0; indexed and 24-bit
            // pixels are stored directly above, without blend.
            uint8_t a = p.alpha.mask ? channel_value(v, p.alpha) : 255;
            out->Blue = blend(out->Blue, channel_value(v, p.blue), a);
            out->Green = blend(out->Green, channel_value(v, p.green), a);
            out->Red = blend(out->Red, channel_value(v, p.red), a);
        }
    }
}
