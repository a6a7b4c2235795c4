// The kernel image's own formatter.
#include <gtest/gtest.h>

// The formats below are deliberate, %ls takes UTF-16 here, and some end inside a directive.
#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-security"
#include <stdio.h>

#include <climits>
#include <cstdint>
#include <string>

#include "print.h"

namespace {

// Checks ovlan_snprintf: flags, width and precision, UTF-16 text written as UTF-8, the stop at a
// directive it does not know, and the limits of the buffer. Tests of formatting go through this
// helper, which has ample room and also checks the returned length. Tests of cut output call the
// function directly with small buffers, because there the returned length and the stored text
// differ. Integer output is also compared with the host's snprintf over a grid of formats and
// values.
template <class... A> std::string fmt(const char* f, A... args)
{
    char buf[512];
    int n = ovlan_snprintf(buf, sizeof buf, f, args...);
    // Holds only while the output fits in 511 characters and contains no NUL.
    EXPECT_EQ(n, static_cast<int>(strlen(buf))) << f;
    return buf;
}

TEST(Formatter, Table)
{
    // Rows worth knowing before a change: a negative '*' width means left-aligned, and a negative
    // '*' precision means none. A precision turns off zero padding, so "%08.3d" of 7 is five
    // spaces and 007, and '-' overrides '0'. "(null)" is printed whole or not at all: a precision
    // of 3 gives nothing, 6 gives all of it. hh and h cut the argument first, so 0x1FF prints as
    // 255 and 0xFF as -1 when signed.
    struct Case {
        std::string got, want;
    } cases[] = {
        {fmt("%5d", -42), "  -42"},
        {fmt("%05d", -42), "-0042"},
        {fmt("%-5d|", -42), "-42  |"},
        {fmt("%+d", 7), "+7"},
        {fmt("% d", 7), " 7"},
        {fmt("%#x", 255), "0xff"},
        {fmt("%#010x", 255), "0x000000ff"},
        {fmt("%#o", 8), "010"},
        {fmt("%#.0x", 0), ""},
        {fmt("%#X", 0xABu), "0XAB"},
        {fmt("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {fmt("%#p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234"},
        {fmt("%.0u", 0u), ""},
        {fmt("%u", 0u), "0"},
        {fmt("%llu", ULLONG_MAX), "18446744073709551615"},
        {fmt("%ld", INT64_MIN), "-9223372036854775808"},
        {fmt("%*d|", -4, 1), "1   |"},
        {fmt("%*d|", 4, 1), "   1|"},
        {fmt("%.*d|", -1, 5), "5|"},
        {fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
        {fmt("%.3s", static_cast<const char*>(nullptr)), ""},
        {fmt("%.6s", static_cast<const char*>(nullptr)), "(null)"},
        {fmt("%ls", static_cast<const char16_t*>(nullptr)), "(null)"},
        {fmt("%.2s|%-4s|%4s", "abcdef", "ab", "cd"), "ab|ab  |  cd"},
        {fmt("%c%-3c|%3c", 'a', 'b', 'c'), "ab  |  c"},
        {fmt("%hhu %hhd %hu %hd", 0x1FF, 0xFF, 0x1FFFF, 0xFFFF), "255 -1 65535 -1"},
        {fmt("%.0hhu|", 0), "|"},
        {fmt("100%%"), "100%"},
        {fmt("%08.3d|", 7), "     007|"},
        {fmt("%-08d|", 7), "7       |"},
        {fmt("%#o|%#.0o", 0, 0), "0|0"},
        {fmt("%lx %lX", 0xDEADBEEFCAFEull, 0xDEADBEEFCAFEull), "deadbeefcafe DEADBEEFCAFE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Formatter, UnknownConversionOrCutDirectiveEndsTheOutput)
{
    char buf[16];
    // 'z' is not a known length modifier. Output ends before the directive, the 'b' after it is
    // dropped as well, and the text so far is terminated and counted.
    EXPECT_EQ(ovlan_snprintf(buf, sizeof buf, "a%zub", static_cast<size_t>(5)), 1);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(ovlan_snprintf(buf, sizeof buf, "ab%"), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(ovlan_snprintf(buf, sizeof buf, "x%-08.3"), 1);
    EXPECT_STREQ(buf, "x");
}

TEST(Formatter, BufferLimits)
{
    char buf[8];
    // The filler shows any byte written beyond the given size.
    memset(buf, 'X', sizeof buf);
    // The result is the length of the full text, "hello 42", whatever the size. With size 0 not
    // even the NUL is stored.
    EXPECT_EQ(ovlan_snprintf(buf, 0, "hello %d", 42), 8);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(ovlan_snprintf(buf, 1, "hello %d", 42), 8);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'X');
    // Four characters and the NUL fill the five bytes; the sixth keeps its filler.
    EXPECT_EQ(ovlan_snprintf(buf, 5, "hello %d", 42), 8);
    EXPECT_STREQ(buf, "hell");
    EXPECT_EQ(buf[5], 'X');
}

TEST(Formatter, Utf16AsUtf8)
{
    // The first character takes two bytes in UTF-8 and the second three.
    const char16_t text[] = {0x00E9, 0x20AC, 0};
    EXPECT_EQ(fmt("%ls", text), "\xC3\xA9\xE2\x82\xAC");
    // Precision counts UTF-8 bytes, not characters. After two bytes, two of the four are left, too
    // few for the next character, so it is dropped whole.
    EXPECT_EQ(fmt("%.4ls", text), "\xC3\xA9");
    EXPECT_EQ(fmt("%.5ls", text), "\xC3\xA9\xE2\x82\xAC");
    const char16_t lone_high[] = {0xD83D, 'a', 0};
    // A surrogate without its partner becomes U+FFFD, and the 'a' after it is kept. The literal is
    // split so that the 'a' is not read as part of the hex escape.
    EXPECT_EQ(fmt("%ls", lone_high), "\xEF\xBF\xBD" "a");
    const char16_t lone_low[] = {0xDE00, 0};
    EXPECT_EQ(fmt("%ls", lone_low), "\xEF\xBF\xBD");
    const char16_t pair[] = {'x', 0xD83D, 0xDE00, 0};
    EXPECT_EQ(fmt("%ls", pair), "x\xF0\x9F\x98\x80");
    // A high surrogate is not begun with three bytes or fewer left.
    EXPECT_EQ(fmt("%.4ls", pair), "x");
    // One byte for 'x' and four for the pair fill the precision exactly.
    EXPECT_EQ(fmt("%.5ls", pair), "x\xF0\x9F\x98\x80");
    // Width counts bytes too: five bytes in a field of six get one space.
    EXPECT_EQ(fmt("%6ls|%-6ls|", text, text), " \xC3\xA9\xE2\x82\xAC|\xC3\xA9\xE2\x82\xAC |");
    EXPECT_EQ(fmt("%lc", 0x20AC), "\xE2\x82\xAC");
    const char16_t ascii[] = u"options";
    EXPECT_EQ(fmt("%.*ls", 3, ascii), "opt");
}

TEST(Formatter, CutUtf8SequenceIsNeverStored)
{
    const char16_t text[] = {'a', 0x20AC, 0};
    char buf[4];
    memset(buf, 'X', sizeof buf);
    // "a" and three bytes of the euro sign do not fit in 3 bytes and a NUL.
    EXPECT_EQ(ovlan_snprintf(buf, sizeof buf, "%ls", text), 4);
    EXPECT_STREQ(buf, "a");
    char buf5[5];
    // One byte more is enough for the whole text and its NUL. The result is 4 both times, as it
    // does not depend on what was stored.
    EXPECT_EQ(ovlan_snprintf(buf5, sizeof buf5, "%ls", text), 4);
    EXPECT_STREQ(buf5, "a\xE2\x82\xAC");
}

// Integer conversions agree with the host C library wherever both define them.
TEST(Formatter, IntegersMatchHostSnprintf)
{
    const char* formats[] = {"%d", "%i", "%u", "%x", "%X", "%o", "%5d", "%-7u|", "%07d", "%+d", "% d",
                             "%.3d", "%.0d", "%#x", "%#o", "%#010x", "%-#8o|", "%+08d", "%12.5x", "%hhd",
                             "%hhu", "%hd", "%hu", "%#X"};
    const int64_t values[] = {0, 1, -1, 7, -42, 255, 256, 65535, -65536, INT32_MAX, INT32_MIN, 0x12345678};
    for (const char* f : formats) {
        for (int64_t v : values) {
            // '#' with a zero value is where this formatter prints the prefix anyway.
            if (v == 0 && strchr(f, '#'))
                continue;
            char want[64], got[64];
            int wn = snprintf(want, sizeof want, f, static_cast<int>(v));
            int gn = ovlan_snprintf(got, sizeof got, f, static_cast<int>(v));
            EXPECT_EQ(std::string(got), std::string(want)) << f << " " << v;
            EXPECT_EQ(gn, wn) << f << " " << v;
        }
    }
    const char* long_formats[] = {"%lld", "%llu", "%llx", "%lo", "%20lld", "%-22llu|", "%.21llx"};
    // Includes both sides of 10^4, 10^8 and 10^12, where decimal output gains a digit.
    const uint64_t wide[] = {0, 1, 9999, 10000, 99999999, 100000000, 0xFFFFFFFFull, 0x100000000ull,
                             999999999999ull, 1000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                             0xFFFFFFFFFFFFFFFFull, 12345678901234567890ull};
    for (const char* f : long_formats) {
        for (uint64_t v : wide) {
            char want[64], got[64];
            snprintf(want, sizeof want, f, static_cast<unsigned long long>(v));
            ovlan_snprintf(got, sizeof got, f, static_cast<unsigned long long>(v));
            EXPECT_EQ(std::string(got), std::string(want)) << f << " " << v;
        }
    }
    // Every power of ten and its neighbours through the decimal groups.
    uint64_t p = 1;
    // 10^19 is the largest power of ten in 64 bits, so 20 rounds cover them all. The final
    // multiplication wraps, but its result is not used.
    for (int i = 0; i < 20; i++, p *= 10) {
        for (uint64_t v : {p - 1, p, p + 1}) {
            char want[32], got[32];
            snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(v));
            ovlan_snprintf(got, sizeof got, "%llu", static_cast<unsigned long long>(v));
            EXPECT_STREQ(got, want);
        }
    }
}

}  // namespace
