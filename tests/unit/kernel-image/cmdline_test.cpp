// Command-line scanners, tokenizer, number parsers, character classes and memcpy.
#include <gtest/gtest.h>

#include <bootproto/boot_params.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot_state.h"
#include "char_class.h"
#include "cmdline.h"
#include "numbers.h"
#include "memory_ops.h"
#include "tokens.h"

namespace {

// The scanners take the command line as a plain address. The string keeps ownership and must
// outlive the call, unchanged.
uint64_t addr(const std::string& s)
{
    return reinterpret_cast<uint64_t>(s.c_str());
}

TEST(CmdlineScan, Values)
{
    // The result is the value's full length, not what fitted: ttyS0,115200 gives 12, while a
    // 6-byte buffer keeps ttyS0 and its terminator. -1 means the option is absent, 0 that its
    // value is empty, and the last of several occurrences wins. Control characters such as 0x1F
    // end a value, but 0xA0 belongs to it.
    struct Case {
        std::string line;
        const char* option;
        int size;
        int want;
        const char* buffer;
    } cases[] = {
        {"earlyprintk=vga console=ttyS0 console=uart,io,0x3f8", "console", 32, 13, "uart,io,0x3f8"},
        {"console=ttyS0,115200", "console", 6, 12, "ttyS0"},
        {"acpi_rsdp=0x1234", "acpi", 16, -1, ""},
        {"xconsole=1", "console", 16, -1, ""},
        {"a console=", "console", 16, 0, ""},
        {"quiet\tconsole=x\x1f" "y", "console", 16, 1, "x"},
        {"console=a\xA0" "b", "console", 16, 3, "a\xA0" "b"},
        {"console=abc", "console", 0, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        char buf[64];
        // The filler shows whether the buffer was touched: with size 0 the length is still
        // returned and nothing may be written.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(cmdline_scan_value(addr(c.line), c.option, buf, c.size), c.want);
        if (c.buffer)
            EXPECT_STREQ(buf, c.buffer);
        else
            EXPECT_EQ(buf[0], 'Z');
    }
    char buf[8];
    EXPECT_EQ(cmdline_scan_value(0, "console", buf, sizeof buf), -1);
}

TEST(CmdlineScan, Flags)
{
    // The result is the word's position counted from 1, so that 0 can mean absent: in "nokaslrx
    // nokaslr" the match starts at index 9 and gives 10. The word must stand alone, so a longer
    // word, a value behind it or a 0xA0 before it prevents the match.
    struct Case {
        std::string line;
        const char* word;
        int want;
    } cases[] = {
        {"nokaslrx nokaslr", "nokaslr", 10}, {"quiet", "nokaslr", 0},     {"nokaslr", "nokaslr", 1},
        {"a\tnokaslr\x1f", "nokaslr", 3},    {"nokaslr=1", "nokaslr", 0}, {"x\xA0nokaslr", "nokaslr", 0},
        {"no nokas", "nokaslr", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(cmdline_scan_flag(addr(c.line), c.word), c.want);
    }
    EXPECT_EQ(cmdline_scan_flag(0, "nokaslr"), 0);
}

TEST(CmdlineScan, StopsAtTheScanWindow)
{
    // The window ends 64 KiB past the 16-byte-aligned start.
    std::vector<char> big(0x10000 + 64, 'a');
    // Rounds up to a 16-byte boundary so that the window's end is known exactly. The 64 spare
    // bytes hold the up to 15 skipped here and the terminator at line[window].
    auto base = (reinterpret_cast<uint64_t>(big.data()) + 15) & ~uint64_t{15};
    char* line = reinterpret_cast<char*>(base);
    size_t window = 0x10000;
    memcpy(line + window - 8, " quiet", 6);  // ends two bytes before the limit
    line[window - 2] = ' ';
    line[window - 1] = 'q';
    line[window] = '\0';
    // The word starts at index window - 7, and positions count from 1, so the result is 65530.
    EXPECT_EQ(cmdline_scan_flag(base, "quiet"), static_cast<int>(window - 7 + 1));
    // A word that would end exactly at the limit does not count.
    memcpy(line + window - 6, " quiet", 6);
    // The word now fills the window's last five bytes and its terminator is the first byte
    // outside, so the scan never sees it end. The copy also overwrote part of the earlier match.
    EXPECT_EQ(cmdline_scan_flag(base, "quiet"), 0);
}

TEST(CmdlineScan, ActiveBootParamsJoinsBothHalves)
{
    boot_params bp{};
    std::string line = "mem=1G quiet";
    uint64_t a = addr(line);
    // The address is split as the boot protocol has it, the low 32 bits in the header and the high
    // 32 in ext_cmd_line_ptr; a host pointer normally needs both.
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(a);
    bp.ext_cmd_line_ptr = static_cast<uint32_t>(a >> 32);
    active_boot_params = &bp;
    EXPECT_EQ(cmdline_address(), a);
    EXPECT_EQ(cmdline_option_flag("quiet"), 8);
    char buf[8];
    EXPECT_EQ(cmdline_option_value("mem", buf, sizeof buf), 2);
    // The global points at a local of this test, so it is cleared before bp goes out of scope.
    active_boot_params = nullptr;
    EXPECT_EQ(cmdline_address(), 0u);
}

TEST(Tokens, NextParam)
{
    // A null value means there was no equals sign, while k=" has an empty one. An equals sign at
    // the start belongs to the name, and a==b splits at the first. Leading white space is not
    // skipped: it ends an empty token at once, and the text behind it is next.
    struct Case {
        std::string text;
        const char* param;
        const char* value;  // null: none
        const char* next;
    } cases[] = {
        {"param=\"x y\" next", "param", "x y", "next"},
        {"\"a b\" c", "a b", nullptr, "c"},
        {"nokaslr   quiet", "nokaslr", nullptr, "quiet"},
        {"efi=debug,nochunk", "efi", "debug,nochunk", ""},
        {"=x y", "=x", nullptr, "y"},
        {"a==b", "a", "=b", ""},
        {"\"\"", "", nullptr, ""},
        {"\"", "", nullptr, ""},
        {"k=\"", "k", "", ""},
        {"\tv\n", "", nullptr, "v\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The tokenizer splits and unquotes the text in place, so each row runs on a writable,
        // terminated copy.
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        char* param;
        char* value;
        char* next = next_param(buf.data(), &param, &value);
        EXPECT_STREQ(param, c.param);
        if (c.value)
            EXPECT_STREQ(value, c.value);
        else
            EXPECT_EQ(value, nullptr);
        EXPECT_STREQ(next, c.next);
    }
}

TEST(Tokens, EmptyQuotedTokenStaysInsideItsText)
{
    // Nothing follows the opening quote: there is no closing quote to strip,
    // and the opening one (before the token's text) is left alone.
    char text[] = "\"";
    char* param;
    char* value;
    char* next = next_param(text, &param, &value);
    // The quote before the token must survive; stripping a closing quote from an empty token would
    // overwrite it.
    EXPECT_EQ(text[0], '"');
    EXPECT_STREQ(param, "");
    EXPECT_STREQ(next, "");
}

TEST(Tokens, SkipWhitespaceAndLists)
{
    // Here 0xA0 counts as white space, unlike in the command-line scanners above.
    char text[] = " \t\xA0" "x";
    EXPECT_STREQ(skip_whitespace(text), "x");
    EXPECT_TRUE(option_list_contains("nochunk,novamap", "novamap"));
    // An entry matches as a whole, so nova is not found in novamap; empty entries between commas
    // are passed over.
    EXPECT_FALSE(option_list_contains("nochunk,novamap", "nova"));
    EXPECT_TRUE(option_list_contains("debug", "debug"));
    EXPECT_FALSE(option_list_contains("", "debug"));
    EXPECT_FALSE(option_list_contains(",,", "debug"));
    EXPECT_FALSE(option_list_contains("debugx,y", "debug"));
    EXPECT_TRUE(option_list_contains("a,,debug", "debug"));
}

TEST(Numbers, Parse)
{
    const char* end;
    // used is how many characters were consumed. In base 0 a bare 0x is read as the octal 0 and
    // stops at the x, whereas base 16 takes the prefix even when no digit follows, as in 0xg.
    // Overflow wraps modulo 2^64, so 2^64 + 1 gives 1.
    struct Case {
        const char* text;
        unsigned base;
        uint64_t want;
        size_t used;
    } cases[] = {
        {"0x1f", 0, 31, 4},    {"0X1F", 0, 31, 4},  {"017", 0, 15, 3},    {"0x", 0, 0, 1},
        {"0xg", 16, 0, 2},     {"19a", 10, 19, 2},  {"ff", 16, 255, 2},   {"0x10", 16, 16, 4},
        {"12", 8, 10, 2},      {"", 0, 0, 0},       {"18446744073709551617", 10, 1, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.want);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
    }
    EXPECT_EQ(parse_signed("-12", &end, 0), -12);
    // A caller that does not need the end may pass null for it.
    EXPECT_EQ(parse_unsigned("5", nullptr, 0), 5u);
}

TEST(Numbers, Sizes)
{
    const char* end;
    // Each suffix step multiplies by 1024, in either case, so 2G is 2 << 30 = 2^31. A letter that
    // is no suffix is left at end for the caller to judge.
    EXPECT_EQ(parse_size("64K", &end), 65536u);
    EXPECT_EQ(parse_size("2G", &end), 1ull << 31);
    EXPECT_EQ(parse_size("0x10M", &end), 16ull << 20);
    EXPECT_EQ(parse_size("3t", &end), 3ull << 40);
    EXPECT_EQ(parse_size("1E", &end), 1ull << 60);
    EXPECT_EQ(parse_size("12q", &end), 12u);
    EXPECT_STREQ(end, "q");
    EXPECT_EQ(parse_size("5k,", &end), 5120u);
    EXPECT_STREQ(end, ",");
}

TEST(Numbers, IntLists)
{
    // n counts all slots, the first of which receives the number of values stored. With 3 slots,
    // "1,2,3,4" stores two values and returns the text from 3 on. A descending range stores
    // nothing and ends the parse at its upper bound.
    struct Case {
        std::string text;
        int n;
        std::vector<int> want;  // count first
        std::string rest;
    } cases[] = {
        {"1-3,7", 10, {4, 1, 2, 3, 7}, ""},
        {"5,6,x", 10, {2, 5, 6}, "x"},
        {"-2,4", 10, {2, -2, 4}, ""},
        {"1,2,3,4", 3, {2, 1, 2}, "3,4"},
        // The range runs past the slots: only what was stored is counted.
        {"1-100", 5, {4, 1, 2, 3, 4}, "100"},
        {"5-3", 10, {0}, "3"},
        {"", 10, {0}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        std::vector<int> ints(c.n, -999);
        char* rest = parse_int_list(buf.data(), c.n, ints.data());
        // The count is checked first because it sizes the slice below; ASSERT leaves the test
        // before a bad one could read outside the vector.
        ASSERT_GE(ints[0], 0);
        ASSERT_LE(ints[0], c.n - 1);
        std::vector<int> got(ints.begin(), ints.begin() + 1 + ints[0]);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(std::string(rest), c.rest);
    }
    char count_only[] = "1,2,3";
    // With n of 0 the parser writes just the count, so a single int is enough room.
    int slot = -1;
    parse_int_list(count_only, 0, &slot);
    EXPECT_EQ(slot, 3);
}

// Counting only, a range is counted, not written out value by value, and no
// range overflows the count.
TEST(Numbers, IntListsCountOnlyRanges)
{
    // 0-3000000000 has more values than an int can count, so the count stops at INT32_MAX.
    // 0-9223372036854775807 has 2^63 values, one more than a signed 64-bit number holds, and it
    // counts as 0.
    struct Case {
        std::string text;
        int want;
    } cases[] = {
        {"0-5", 6},
        {"1-3,10-12", 6},
        {"0-3000000000", INT32_MAX},
        {"0-9223372036854775807", 0},
        {"-5-9223372036854775807", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        int slot = -1;
        parse_int_list(buf.data(), 0, &slot);
        EXPECT_EQ(slot, c.want);
    }
}

TEST(Numbers, IntOption)
{
    char text[] = "12,-3-5";
    char* cursor = text;
    int v = 0;
    // The result tells what followed the number: 2 for a comma, which is consumed, and 3 for the
    // dash of a range, where the cursor stays on the dash. 0 means there was no number, and the
    // cursor does not move.
    EXPECT_EQ(parse_int_option(&cursor, &v), 2);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(parse_int_option(&cursor, &v), 3);
    EXPECT_EQ(v, -3);
    EXPECT_STREQ(cursor, "-5");
    EXPECT_EQ(parse_int_option(nullptr, &v), 0);
    char none[] = "x";
    cursor = none;
    EXPECT_EQ(parse_int_option(&cursor, &v), 0);
    EXPECT_EQ(cursor, none);
}

TEST(Numbers, Strict)
{
    // The whole text must be a number; a leading plus and one trailing newline are accepted, a
    // second newline is not. 18446744073709551616 is 2^64, the first value out of range.
    struct Case {
        const char* text;
        unsigned base;
        int want;
        uint64_t value;
    } cases[] = {
        {"18446744073709551616", 10, ERR_RANGE, 0},
        {"18446744073709551615", 10, 0, UINT64_MAX},
        {"12abc", 10, ERR_INVALID, 0},
        {"0x1f\n", 0, 0, 31},
        {"+7", 0, 0, 7},
        {"", 10, ERR_INVALID, 0},
        {"7\n\n", 10, ERR_INVALID, 0},
        {"0xffffffffffffffff1", 0, ERR_RANGE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The marker must still be there after an error, which shows that a failed parse leaves
        // the caller's variable alone.
        uint64_t v = 0x5A5A;
        EXPECT_EQ(parse_unsigned_long_strict(c.text, c.base, &v), c.want);
        EXPECT_EQ(v, c.want == 0 ? c.value : 0x5A5Au);
    }
    unsigned int small = 0;
    EXPECT_EQ(parse_unsigned_strict("4294967295", 10, &small), 0);
    EXPECT_EQ(small, 4294967295u);
    // 4294967296 is 2^32: it fits the 64-bit parse but not an unsigned int, so it must be refused
    // and not cut to 0.
    EXPECT_EQ(parse_unsigned_strict("4294967296", 10, &small), ERR_RANGE);
}

TEST(CharClass, MatchesTheLatin1Classes)
{
    // Both ends of a range are inclusive.
    auto in = [](int c, std::initializer_list<std::pair<int, int>> ranges) {
        for (auto [a, b] : ranges)
            if (c >= a && c <= b)
                return true;
        return false;
    };
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        // Classes are combined bit by bit, since a character may be in several: 0x09 is control
        // and space, 0x41 upper case and hex letter. 0x80 to 0x9F match no range and must stay 0.
        uint8_t want = 0;
        if (in(c, {{0x41, 0x5A}, {0xC0, 0xD6}, {0xD8, 0xDE}}))
            want |= CHAR_UPPER;
        if (in(c, {{0x61, 0x7A}, {0xDF, 0xF6}, {0xF8, 0xFF}}))
            want |= CHAR_LOWER;
        if (in(c, {{0x30, 0x39}}))
            want |= CHAR_DIGIT;
        if (in(c, {{0x00, 0x1F}, {0x7F, 0x7F}}))
            want |= CHAR_CONTROL;
        // 0xD7 and 0xF7, the multiplication and division signs, fill the gaps in the letter ranges
        // above and count as punctuation.
        if (in(c, {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}, {0xA1, 0xBF}, {0xD7, 0xD7}, {0xF7, 0xF7}}))
            want |= CHAR_PUNCT;
        if (in(c, {{0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}}))
            want |= CHAR_SPACE;
        if (in(c, {{0x41, 0x46}, {0x61, 0x66}}))
            want |= CHAR_HEX_LETTER;
        if (in(c, {{0x20, 0x20}, {0xA0, 0xA0}}))
            want |= CHAR_HARD_SPACE;
        EXPECT_EQ(char_class_table[c], want);
    }
}

TEST(Memcpy, ForwardAndGuardedOverlap)
{
    // Below 256 bytes in words, from 256 on with the string instruction.
    for (size_t n : {0, 1, 7, 8, 9, 31, 64, 255, 256, 257, 4099}) {
        SCOPED_TRACE(n);
        // The destination has 8 bytes more than are copied, so a write past the end changes the
        // filler at dst[n].
        std::vector<uint8_t> src(n), dst(n + 8, 0xEE);
        for (size_t i = 0; i < n; i++)
            src[i] = static_cast<uint8_t>(i * 7 + 1);
        EXPECT_EQ(ovlan_memcpy(dst.data(), src.data(), n), dst.data());
        EXPECT_TRUE(std::equal(src.begin(), src.end(), dst.begin()));
        EXPECT_EQ(dst[n], 0xEE);
    }
    // A destination one byte inside the source is copied backwards, correctly.
    std::vector<uint8_t> buf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // A forward copy would read bytes it had already overwritten and repeat the 1. Copied
    // backwards, the ten bytes move up by one and the 12 behind them stays.
    ovlan_memcpy(buf.data() + 1, buf.data(), 10);
    EXPECT_EQ(buf, (std::vector<uint8_t>{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
    std::vector<uint8_t> down = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // With the destination below the source, copying forwards reads each byte before it is
    // overwritten; the last two bytes are not written and stay 11 and 12.
    ovlan_memcpy(down.data(), down.data() + 2, 10);
    EXPECT_EQ(down, (std::vector<uint8_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 11, 12}));
}

TEST(Memmove, BothDirections)
{
    // Short moves in words, long ones downwards with the string instruction even where
    // source and destination overlap by all but one byte.
    for (size_t n : {30, 600}) {
        // The block starts at 800, so the destinations run from 100 to 1100 and, with 600 bytes,
        // end at 1700 at most, inside the 2000-byte buffer.
        for (ptrdiff_t shift : {-700, -300, -9, -8, -1, 1, 3, 8, 17, 300}) {
            SCOPED_TRACE(testing::Message() << n << " bytes by " << shift);
            std::vector<uint8_t> buf(2000), want(2000);
            // Without the i >> 8 term the pattern would repeat every 256 bytes, and a copy from
            // the wrong 256-byte step could pass.
            for (size_t i = 0; i < buf.size(); i++)
                buf[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
            want = buf;
            // The C library's memmove gives the expected result on an equal buffer. Comparing the
            // whole buffers also catches writes outside the destination.
            memmove(want.data() + 800 + shift, want.data() + 800, n);
            ovlan_memmove(buf.data() + 800 + shift, buf.data() + 800, n);
            EXPECT_EQ(buf, want);
        }
    }
}

}  // namespace
