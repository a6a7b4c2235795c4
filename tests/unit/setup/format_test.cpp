/*
 * Compares the setup program's formatter with literal texts and counts. The helper runs
 * setup_sprintf on a local buffer and checks the returned count on the way, so one table row tests
 * both results. setup_printf is followed to the fake console instead, whose screen shows a CR that
 * the count leaves out.
 */
#include <string>

#include "format.h"
#include "setup_test.h"

// The formats below are literals passed through a helper.
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

struct Case {
    const char* want;
    std::string got;
};

template <class... Args> std::string sprintf_text(const char* fmt, Args... args)
{
    // setup_sprintf is told no size, so a case may produce at most 255 characters and the
    // terminator.
    char buf[256];
    int n = setup_sprintf(buf, fmt, args...);
    EXPECT_EQ(n, static_cast<int>(std::string(buf).size())) << fmt;
    return buf;
}

using FormatTest = SetupTest;

TEST_F(FormatTest, ConversionsFlagsWidthsAndPrecisions)
{
    // Some rows differ from standard C: "%.0d" of 0 still prints 0, and a precision of -1 prints
    // nothing. "%hu" cuts 0x12345 to 0x2345, which is 9029, and the width of "%#08x" includes the
    // 0x.
    const Case cases[] = {
        {"  80x25     ", sprintf_text("%4dx%-7s", 80, "25")},
        {"-5 +5  5 5", sprintf_text("%d %+d % d %d", -5, 5, 5, 5)},
        {"-0042|42   |42   |", sprintf_text("%05d|%-5d|%-05d|", -42, 42, 42)},
        {"   -42|+0042", sprintf_text("%6d|%+05d", -42, 42)},
        {"abc ABC 0xff 0XFF 010 10 0x0000ff", sprintf_text("%x %X %#x %#X %#o %o %#08x", 0xABC, 0xABC, 255, 255, 8, 8, 255)},
        {"007   007 0", sprintf_text("%.3d %5.3d %.0d", 7, 7, 0)},
        {"4294967295 -2147483648 37777777777", sprintf_text("%u %i %o", 0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFFu)},
        {"-1 9029 2345 5 6", sprintf_text("%hd %hu %hx %ld %Ld", 0xFFFF, 0x12345, 0x12345, 5, 6)},
        {"A   A|A  |", sprintf_text("%c %3c|%-3c|", 'A', 'A', 'A')},
        {"abc|ab|  abc|abc  |", sprintf_text("%s|%.2s|%5s|%-5s|", "abc", "abc", "abc", "abc")},
        {"   x|x  |ab||", sprintf_text("%*s|%*s|%.*s|%.*s|", 4, "x", -3, "x", 2, "abcd", -1, "abcd")},
        {"|", sprintf_text("%.s|", "abc")},
        {"00001234 1234", sprintf_text("%p %4p", reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0x1234))},
        {"% %q abc%", sprintf_text("%% %q abc%")},
        {"317 005 F04 00F04", sprintf_text("%03X %03X %03X %05X", 0x317, 5, 0xF04, 0xF04)},
        {"", sprintf_text("")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST_F(FormatTest, CountStoresTheCharactersSoFar)
{
    // Starts at -1 so that a %n which stores nothing is noticed.
    int n = -1;
    EXPECT_EQ(sprintf_text("ab%ncd", &n), "abcd");
    EXPECT_EQ(n, 2);
}

// The console output is formatted character by character: a message longer
// than any buffer the 1 KiB stack could hold arrives whole, with CR before LF.
TEST_F(FormatTest, PrintfStreamsToTheConsole)
{
    std::string long_text(1500, 'x');
    // 1500 characters plus two brackets and the LF make 1503.
    int n = setup_printf("[%s]\n", long_text.c_str());
    EXPECT_EQ(n, 1503);
    EXPECT_EQ(m().screen, "[" + long_text + "]\r\n");
}

}  // namespace
