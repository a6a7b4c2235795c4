// The shared bounded view: ranges at and past the end (with sizes near the top of
// size_t), both byte orders, reads that fail leaving the output alone, and the
// overflow-safe helpers.

#include <gtest/gtest.h>

#include <stdint.h>

#include "korvane/byte_view.h"

namespace {

const uint8_t BYTES[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(ByteView, RangesAreCheckedWithoutOverflow)
{
    ByteView v(BYTES, sizeof(BYTES));
    struct Case {
        size_t off, len;
        bool inside;
    } cases[] = {
        {0, 8, true},         {8, 0, true},         {7, 1, true},          {7, 2, false},
        {9, 0, false},        {1, SIZE_MAX, false}, {SIZE_MAX, 2, false},  {SIZE_MAX, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.off << "+" << c.len);
        EXPECT_EQ(v.has(c.off, c.len), c.inside);
        ByteView s = v.sub(c.off, c.len);
        EXPECT_EQ(s.data, c.inside ? BYTES + c.off : nullptr);
        EXPECT_EQ(s.size, c.inside ? c.len : 0u);
    }
    EXPECT_FALSE(ByteView().has(0, 1));
    EXPECT_TRUE(ByteView().has(0, 0));
}

TEST(ByteView, ReadsInBothByteOrders)
{
    ByteView v(BYTES, sizeof(BYTES));
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    EXPECT_TRUE(v.read(7, &u8));
    EXPECT_EQ(u8, 0x08);
    EXPECT_TRUE(v.read(1, &u16));
    EXPECT_EQ(u16, 0x0302);
    EXPECT_TRUE(v.read(4, &u32));
    EXPECT_EQ(u32, 0x08070605u);
    EXPECT_TRUE(v.read(0, &u64));
    EXPECT_EQ(u64, 0x0807060504030201u);
    EXPECT_TRUE(v.read_be(1, &u16));
    EXPECT_EQ(u16, 0x0203);
    EXPECT_TRUE(v.read_be(4, &u32));
    EXPECT_EQ(u32, 0x05060708u);

    // A value that does not fit leaves the output as it was.
    u32 = 0xAAAAAAAA;
    EXPECT_FALSE(v.read(5, &u32));
    EXPECT_FALSE(v.read_be(SIZE_MAX - 1, &u32));
    EXPECT_EQ(u32, 0xAAAAAAAAu);
    u64 = 7;
    EXPECT_FALSE(v.sub(1, 7).read(0, &u64));
    EXPECT_EQ(u64, 7u);
}

TEST(ByteView, OverflowSafeHelpers)
{
    uint64_t sum = 0;
    EXPECT_FALSE(add_overflows(uint64_t{1} << 63, (uint64_t{1} << 63) - 1, &sum));
    EXPECT_EQ(sum, UINT64_MAX);
    EXPECT_TRUE(add_overflows(UINT64_MAX, 1u, &sum));
    uint32_t narrow = 0;
    EXPECT_TRUE(add_overflows(uint64_t{0xFFFFFFFF}, 1u, &narrow));  // fits in 64 bits, not in the result
    size_t s = 0;
    EXPECT_FALSE(add_overflows(size_t{5}, 3, &s));
    EXPECT_EQ(s, 8u);

    EXPECT_EQ(align_up(size_t{5}, 4), 8u);
    EXPECT_EQ(align_up(size_t{8}, 4), 8u);
    EXPECT_EQ(align_up(size_t{0}, 4096), 0u);
    EXPECT_EQ(align_up(uint64_t{0x1001}, 0x1000), 0x2000u);
    EXPECT_EQ(align_up(uint32_t{0x1FFFFF}, 0x200000), 0x200000u);
}

// Usable in constant expressions, as tables and layouts of the boot images need.
constexpr uint8_t CONSTANT[] = {0x34, 0x12};
static_assert([] {
    uint16_t v = 0;
    return ByteView(CONSTANT, 2).read(0, &v) && v == 0x1234 && !ByteView(CONSTANT, 2).has(1, 2);
}());

}  // namespace
