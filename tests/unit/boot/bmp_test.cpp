// The BMP checks a splash picture must pass, and its conversion into screen pixels:
// every depth, palettes and their gaps, colour masks and their widths, alpha, bottom-up
// rows, and files that are truncated or lie about their sizes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "boot/bmp.h"

namespace {

using test_bmp::Bmp;
using test_bmp::le16;
using test_bmp::le32;
using test_pe::put;
using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

// 24 bits, 2 x 2, 40-byte header, no palette.
Bmp rgb24()
{
    // build() pads each 6-byte row to 8, so the file has 54 + 2 x 8 = 70 bytes. The row starting
    // with 1 comes first in the file and is therefore the bottom one.
    return Bmp{.width = 2, .height = 2, .depth = 24, .rows = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}};
}

// 8 bits, 2 x 1, 16 colours used.
Bmp indexed8(uint8_t a, uint8_t b)
{
    // The gap of 16 x 4 = 64 bytes agrees with colours_used, so indices 0 to 15 are valid and 16
    // is the first one beyond the palette. Callers that change one of the two must keep the other
    // in step, or mean the mismatch.
    return Bmp{.width = 2, .height = 1, .depth = 8, .colours_used = 16, .gap = test_bmp::palette(16), .rows = {{a, b}}};
}

// 32 bits with bit fields, in a header with room for the alpha mask.
Bmp argb32(std::array<uint32_t, 4> masks, std::vector<uint8_t> row)
{
    // The width follows from the row, so the row must hold whole 4-byte pixels. With 108 header
    // bytes the headers end at offset 122, which leaves room for all four masks at offsets 54 to
    // 69; a 40-byte header would make build() leave them out.
    return Bmp{.width = static_cast<uint32_t>(row.size() / 4), .height = 1, .depth = 32, .compression = 3,
               .info_size = 108, .masks = masks, .rows = {row}};
}

// The file is taken by value, so a change works on a copy and one good file can serve many cases.
// Nothing is recomputed afterwards: a change that adds or drops bytes leaves the size field at
// offset 2 as it was, unless it rewrites that field itself.
std::vector<uint8_t> with(std::vector<uint8_t> file, const std::function<void(std::vector<uint8_t>&)>& change)
{
    change(file);
    return file;
}

// Only the verdict counts here; the parsed picture is dropped. What it holds is tested through
// convert().
bool parses(const std::vector<uint8_t>& file)
{
    bmp_picture p;
    return bmp_parse(ByteView(file.data(), file.size()), &p);
}

// Most refused files start from a picture that is accepted and differ from it in one respect, so a
// wrong verdict points at one check.
TEST(Bmp, Validation)
{
    const auto good = test_bmp::build(rgb24());
    // build() derives the pixel offset and file size from the gap, so both fields agree with the
    // longer file. What remains to refuse is a gap that a 24-bit picture has no use for.
    Bmp gap4 = rgb24();
    gap4.gap.assign(4, 0);
    Bmp no_palette = indexed8(0, 1);
    no_palette.gap.clear();
    no_palette.colours_used = 0;
    // With colours_used 0, an 8-bit picture has the full 256 entries, 256 x 4 = 1024 bytes. Index
    // 255 uses the last of them.
    Bmp full_palette = indexed8(0, 255);
    full_palette.colours_used = 0;
    full_palette.gap = test_bmp::palette(256);
    // These 64 bytes would suit 16 colours, but colours_used is still 0 and so asks for 1024.
    Bmp short_palette = full_palette;
    short_palette.gap.resize(64);
    // 0x1F is 0001 1111: the three pixels are the leading zeros. If the padding were read as
    // pixels, its ones would exceed the one-colour palette and the file would be refused.
    Bmp one_bit_padding{.width = 3, .height = 1, .depth = 1, .colours_used = 1, .gap = test_bmp::palette(1),
                        .rows = {{0x1F}}};  // pixels 0, 0, 0; the five bits behind them are padding
    // 0x20 is 0010 0000, so the last real pixel has index 1 where only index 0 exists.
    Bmp one_bit_index{.width = 3, .height = 1, .depth = 1, .colours_used = 1, .gap = test_bmp::palette(1),
                      .rows = {{0x20}}};    // the third pixel is 1
    // The halves are 0, 1, 0 and F. Reading the last one as a pixel would give index 15 in a
    // palette of two.
    Bmp odd_nibble{.width = 3, .height = 1, .depth = 4, .colours_used = 2, .gap = test_bmp::palette(2),
                   .rows = {{0x01, 0x0F}}};  // pixels 0, 1, 0; the low half of the last byte is padding
    // 4096 x 4097 x 4 bytes is 64 MiB plus one row of 16 KiB. The rows are really there, so the
    // headers are truthful and the size alone is at fault.
    Bmp big{.width = 4096, .height = 4097, .depth = 32};
    big.rows.assign(4097, std::vector<uint8_t>(4096 * 4, 0));

    // Two cases use numbers that look harmless once they wrap. A row of 2^31 pixels at 32 bits is
    // 2^33 bytes, and 2^31 such rows make 2^64, which is 0 in 64 bits. A colour count of
    // 0x40000010 times 4 is 0x100000040, which is 64 in 32 bits, exactly the size of the gap in
    // that file.
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool ok;
    } cases[] = {
        {"24 bits, 40-byte header, no gap", good, true},
        {"53 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 53), false},
        {"no BM", with(good, [](auto& f) { f[1] = 'A'; }), false},
        {"file size one byte more than the section", with(good, [](auto& f) { put<uint32_t>(f, 2, f.size() + 1); }), false},
        {"file size one byte less", with(good, [](auto& f) { f.push_back(0); }), false},
        {"pixel offset beyond the file", with(good, [](auto& f) { put<uint32_t>(f, 10, f.size() + 1); }), false},
        {"information header of 39 bytes", with(good, [](auto& f) { put<uint32_t>(f, 14, 39); }), false},
        {"information header larger than the file", with(good, [](auto& f) { put<uint32_t>(f, 14, 0xFFFFFFF0); }), false},
        {"pixel data one byte short", with(good, [](auto& f) { f.pop_back(); put<uint32_t>(f, 2, f.size()); }), false},
        {"2 bits per pixel", with(good, [](auto& f) { put<uint16_t>(f, 28, 2); }), false},
        {"24 bits with bit fields", with(good, [](auto& f) { put<uint32_t>(f, 30, 3); }), false},
        {"16 bits, run-length compression",
         test_bmp::build({.width = 1, .height = 1, .depth = 16, .compression = 1, .rows = {le16({0})}}), false},
        {"width 0", with(good, [](auto& f) { put<uint32_t>(f, 18, 0); }), false},
        {"height 0", with(good, [](auto& f) { put<uint32_t>(f, 22, 0); }), false},
        {"rows of exactly 2^64 bytes (2^33 per row, 2^31 rows)",
         with(good, [](auto& f) { put<uint32_t>(f, 18, 0x80000000), put<uint32_t>(f, 22, 0x80000000), put<uint16_t>(f, 28, 32); }),
         false},
        {"a negative height (top-down rows) is a huge one", with(good, [](auto& f) { put<uint32_t>(f, 22, uint32_t(-2)); }), false},
        {"more than 64 MiB of pixels", test_bmp::build(big), false},
        {"24 bits with 4 spare bytes before the pixels", test_bmp::build(gap4), false},
        {"8 bits, 16 colours in a 64-byte palette", test_bmp::build(indexed8(0, 15)), true},
        {"8 bits, colours used 0: a 1024-byte palette", test_bmp::build(full_palette), true},
        {"8 bits, colours used 0 with a 64-byte gap", test_bmp::build(short_palette), false},
        {"8 bits without a palette", test_bmp::build(no_palette), false},
        {"8 bits, an index beyond the palette", test_bmp::build(indexed8(16, 0)), false},
        {"colours used so large that the palette size would wrap",
         with(test_bmp::build(indexed8(0, 0)), [](auto& f) { put<uint32_t>(f, 46, 0x40000010); }), false},
        {"1 bit: padding bits are not pixels", test_bmp::build(one_bit_padding), true},
        {"1 bit: a pixel beyond a one-colour palette", test_bmp::build(one_bit_index), false},
        {"4 bits, odd width: the last low half is padding", test_bmp::build(odd_nibble), true},
        {"32 bits with bit fields and alpha", test_bmp::build(argb32({0xFF0000, 0xFF00, 0xFF, 0xFF000000}, le32({0}))), true},
        {"32 bits with bit fields and no alpha mask", test_bmp::build(argb32({0xFF0000, 0xFF00, 0xFF, 0}, le32({0}))), true},
        {"bit fields with red mask 0", test_bmp::build(argb32({0, 0xFF00, 0xFF, 0}, le32({0}))), false},
        {"bit fields with green mask 0", test_bmp::build(argb32({0xFF0000, 0, 0xFF, 0}, le32({0}))), false},
        {"bit fields with blue mask 0", test_bmp::build(argb32({0xFF0000, 0xFF00, 0, 0}, le32({0}))), false},
        {"zero masks in the header of an uncompressed picture are not read",
         with(test_bmp::build(argb32({0, 0, 0, 0}, le32({0}))), [](auto& f) { put<uint32_t>(f, 30, 0); }), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parses(c.file), c.ok);
    }
}

// Every output pixel starts as the given one, because the conversion blends with what is already
// there and must leave the reserved byte alone.
std::vector<Pixel> convert(const Bmp& b, Pixel under)
{
    auto file = test_bmp::build(b);
    bmp_picture p;
    // This is EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which a
    // function returning a vector cannot do.
    EXPECT_TRUE(bmp_parse(ByteView(file.data(), file.size()), &p));
    // The product is formed in size_t, and the buffer has exactly width x height pixels with no
    // space between rows.
    std::vector<Pixel> out(size_t{b.width} * b.height, under);
    bmp_convert(p, out.data());
    return out;
}

TEST(Bmp, Conversion)
{
    // What the screen shows under the picture; its reserved byte must survive.
    const Pixel under{100, 100, 100, 0x5A};
    // Each expected pixel carries the reserved byte of the background, so a conversion that
    // overwrites it fails every comparison.
    auto px = [](uint8_t b, uint8_t g, uint8_t r) { return Pixel{b, g, r, 0x5A}; };
    // Palette entry i: blue i, green 0x10 + i, red 0x20 + i.
    auto entry = [&](uint8_t i) { return px(i, 0x10 + i, 0x20 + i); };

    // Palette and 24-bit colours arrive unchanged, while 16- and 32-bit ones are blended even when
    // opaque: 5-bit 31 becomes 248, and 248 x 255 >> 8 is 247. With alpha 0x80, 200 over 100 gives
    // (100 x 127 + 200 x 128) >> 8 = 149. A 2-bit alpha is stretched to the full range, so 1 of 3
    // counts as 85: red 0x200 of 10 bits becomes 128, and (100 x 170 + 128 x 85) >> 8 is 108.
    struct Case {
        const char* what;
        Bmp bmp;
        // This is the reverse of the row order in Bmp, so cases with two rows also show that the
        // picture is turned over.
        std::vector<Pixel> want;  // top row first
    } cases[] = {
        {"24 bits: rows bottom-up, bytes blue, green, red, rows padded to 4 bytes", rgb24(),
         {px(7, 8, 9), px(10, 11, 12), px(1, 2, 3), px(4, 5, 6)}},
        {"1 bit: most significant bit first, the last byte's rest skipped",
         {.width = 10, .height = 1, .depth = 1, .gap = test_bmp::palette(2), .rows = {{0xA5, 0x40}}},
         {entry(1), entry(0), entry(1), entry(0), entry(0), entry(1), entry(0), entry(1), entry(0), entry(1)}},
        {"4 bits: the high half first, an odd width ends on a high half",
         {.width = 3, .height = 2, .depth = 4, .colours_used = 16, .gap = test_bmp::palette(16),
          .rows = {{0x12, 0x3F}, {0x45, 0x6F}}},
         {entry(4), entry(5), entry(6), entry(1), entry(2), entry(3)}},
        {"8 bits: one index per byte",
         {.width = 3, .height = 1, .depth = 8, .gap = test_bmp::palette(256), .rows = {{0, 200, 255}}},
         {entry(0), entry(200), entry(255)}},
        {"16 bits without masks: 5-5-5, the brightest 31 scales to 248 and blends to 247",
         {.width = 2, .height = 1, .depth = 16, .rows = {le16({0x7FFF, 0x0421})}},
         {px(247, 247, 247), px(7, 7, 7)}},
        {"16 bits with 5-6-5 bit fields: 63 scales by 4 to 252",
         {.width = 1, .height = 1, .depth = 16, .compression = 3, .info_size = 56,
          .masks = {0xF800, 0x07E0, 0x001F, 0}, .rows = {le16({0xFFFF})}},
         {px(247, 251, 247)}},
        {"16-bit masks in the header of an uncompressed picture are not read",
         {.width = 1, .height = 1, .depth = 16, .info_size = 56, .masks = {0x001F, 0x03E0, 0x7C00, 0},
          .rows = {le16({0x7C00})}},
         {px(0, 0, 247)}},
        {"32 bits, 40-byte header: opaque 8-8-8, white blends to 254",
         {.width = 2, .height = 1, .depth = 32, .rows = {le32({0x00FFFFFF, 0xFF102030})}},
         {px(254, 254, 254), px(0x2F, 0x1F, 0x0F)}},
        {"32 bits with alpha: (old x (255 - a) + c x a) >> 8",
         argb32({0xFF0000, 0xFF00, 0xFF, 0xFF000000}, le32({0x80C8C8C8, 0x00FFFFFF, 0xFF000000})),
         {px(149, 149, 149), px(99, 99, 99), px(0, 0, 0)}},
        {"32 bits with other channel places: alpha in the low byte",
         argb32({0xFF000000, 0xFF0000, 0xFF00, 0xFF}, le32({0x112233FF})),
         {px(0x32, 0x21, 0x10)}},
        {"32-bit alpha mask 0: opaque",
         argb32({0xFF0000, 0xFF00, 0xFF, 0}, le32({0x00FFFFFF})), {px(254, 254, 254)}},
        {"masks wider than 8 bits keep their top 8 bits: 10-10-10 with 2-bit alpha",
         argb32({0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, le32({0xFFF003FF, 0x60040004})),
         {px(254, 0, 254), px(66, 87, 108)}},
        {"a mask of all 32 bits", argb32({0xFFFFFFFF, 0xFF00, 0xFF, 0}, le32({0xAB000000})), {px(0, 0, 0xAA)}},
        {"32-bit masks in the header of an uncompressed picture are not read",
         {.width = 1, .height = 1, .depth = 32, .info_size = 108, .masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
          .rows = {le32({0x00AA0000})}},
         {px(0, 0, 0xA9)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(convert(c.bmp, under), c.want);
    }
}

}  // namespace
