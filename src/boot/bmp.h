#pragma once
// Windows BMP pictures, as the ".splash" section carries them: the checks a picture must
// pass before a byte of its pixels is read, and their conversion into screen pixels.

#include <stddef.h>
#include <stdint.h>

#include "efi/protocols/graphics_output.h"
#include "korvane/byte_view.h"

// A colour or alpha channel of 16- and 32-bit pixels.
struct bmp_channel {
    uint32_t mask;  // 0 for the alpha channel of an opaque picture
    uint8_t shift;  // index of the mask's lowest set bit
    uint8_t bits;   // number of set bits
};

// A picture that passed bmp_parse; every view lies inside the file.
struct bmp_picture {
    uint32_t width;
    uint32_t height;
    uint16_t depth;       // bits per pixel: 1, 4, 8, 16, 24 or 32
    size_t row_size;      // bytes per stored row, a multiple of 4
    ByteView rows;        // row_size x height bytes, the bottom row first
    ByteView palette;     // 4 bytes per colour (blue, green, red, reserved); depths up to 8
    bmp_channel red, green, blue, alpha;  // depths 16 and 32
};

// False, with nothing read beyond the file, when the bytes are not a picture that can be
// drawn: a malformed or truncated file, an unsupported depth or compression, an empty or
// oversized picture, a palette that does not fill the gap before the pixels, a palette
// index beyond the palette, or a colour mask without a set bit.
bool bmp_parse(ByteView file, bmp_picture* ret);

// Converts the picture into buffer (width x height pixels, the top row first), which holds
// what the screen shows under the picture: alpha blends over it, and the reserved byte of
// each pixel is left as it is.
void bmp_convert(const bmp_picture& picture, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer);
