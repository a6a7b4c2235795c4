/*
 * Checks how the setup program finds words on the kernel command line and reads numbers in them.
 * option_value returns the length of a name=value option and copies the value, flag_position
 * returns where a bare word stands, and both read the text through the pointer in the boot
 * parameters. fake::set_command_line therefore comes before each group of lookups.
 */
#include <string>

#include "options.h"
#include "setup_state.h"
#include "setup_test.h"

namespace {

using OptionsTest = SetupTest;

struct ValueCase {
    const char* cmdline;
    const char* name;
    // Passed as the buffer size; it must not exceed the 64 bytes of buf in the loop.
    int size;
    int want_len;
    const char* want_value;
};

TEST_F(OptionsTest, OptionValueTakesTheLastMatchingWord)
{
    // A length of 0 means an empty value and -1 means no such option; a bare "edd" without "="
    // counts as absent. Tabs and control characters separate words just as spaces do.
    const ValueCase cases[] = {
        {"edd=off edd=skip", "edd", 8, 4, "skip"},
        {"quiet edd= debug", "edd", 8, 0, ""},  // present but empty: callers treat it as absent
        {"quiet debug", "edd", 8, -1, ""},
        {"xedd=on eddy=1 edd", "edd", 8, -1, ""},
        {"edd=verylongvalue", "edd", 8, 13, "verylon"},  // counted whole, stored to size - 1
        {"edd=skipmbr edd=on", "edd", 8, 2, "on"},
        {"\tconsole=uart,io,0x3f8\x01next", "console", 64, 13, "uart,io,0x3f8"},
        {"earlyprintk=serial,ttyS1,115200", "earlyprintk", 32, 19, "serial,ttyS1,115200"},
        {"a=b=c", "a", 8, 3, "b=c"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.cmdline);
        fake::set_command_line(c.cmdline);
        char buf[64];
        // The filler shows that a terminator is written even when the option is absent.
        std::fill(std::begin(buf), std::end(buf), '#');
        EXPECT_EQ(option_value(c.name, buf, c.size), c.want_len);
        EXPECT_STREQ(buf, c.want_value);
    }
}

TEST_F(OptionsTest, FlagPositionIsTheFirstWholeWord)
{
    // Positions count from 1, which leaves 0 for "not found". In " quiet  debug" the word starts
    // at index 8, so the result is 9. Unlike option values, the first match wins.
    const struct {
        const char* cmdline;
        const char* name;
        int want;
    } cases[] = {
        {"debug=1", "debug", 0},
        {" quiet  debug", "debug", 9},
        {"debug", "debug", 1},
        {"xdebug debugx debug=2 debug debug", "debug", 23},
        {"quiet\tforcepae\n", "forcepae", 7},
        {"", "debug", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        fake::set_command_line(c.cmdline);
        EXPECT_EQ(flag_position(c.name), c.want);
    }
}

TEST_F(OptionsTest, UnreadableCommandLinesHoldNoOptions)
{
    char buf[8] = "#";
    fake::set_command_line("debug edd=off", 0x20000);
    // A null pointer means no command line, even though the text is still in memory.
    setup_boot_params.hdr.cmd_line_ptr = 0;
    EXPECT_EQ(flag_position("debug"), 0);
    EXPECT_EQ(option_value("edd", buf, sizeof buf), -1);

    // 1 MiB is already beyond the addresses accepted here.
    fake::set_command_line("debug edd=off", 0x100000);
    EXPECT_EQ(flag_position("debug"), 0);
    EXPECT_EQ(option_value("edd", buf, sizeof buf), -1);

    fake::set_command_line("debug edd=off", 0xFFFF0);  // the last readable paragraph
    EXPECT_EQ(flag_position("debug"), 1);
    EXPECT_EQ(option_value("edd", buf, sizeof buf), 3);
}

// The scan stops where the offset reaches the end of the segment, whatever follows.
TEST_F(OptionsTest, ScansEndWithTheSegment)
{
    const uint32_t at = 0x30005;  // segment 0x3000, offset 5: 0x10000 - 5 bytes reachable
    const int reachable = 0x10000 - 5;
    // "edd=aaa...a ab" ends on the last reachable byte; " debug" lies beyond.
    std::string text = "edd=" + std::string(reachable - 7, 'a') + " ab debug";
    fake::set_command_line(text, at);
    char buf[8];
    // The "a" has index reachable - 2, hence position reachable - 1. The segment's end closes the
    // word as a separator would.
    EXPECT_EQ(flag_position("ab"), reachable - 1);
    EXPECT_EQ(flag_position("debug"), 0);
    EXPECT_EQ(option_value("edd", buf, sizeof buf), reachable - 7);
}

TEST_F(OptionsTest, ParseNumber)
{
    // With base 0, "0x" counts as a prefix only before a hex digit; otherwise the 0 is read as
    // octal and the scan stops at the x. With base 16 the prefix is skipped in any case, so "0xzz"
    // consumes 2. Values wrap at 64 bits: 2^64 + 1 gives 1.
    const struct {
        const char* text;
        unsigned base;
        uint64_t want;
        size_t consumed;
    } cases[] = {
        {"123,", 0, 123, 3},
        {"0x1f", 0, 0x1F, 4},
        {"0X1F", 0, 0x1F, 4},
        {"017", 0, 15, 3},
        {"018", 0, 1, 2},
        {"0x", 0, 0, 1},
        {"0xg", 0, 0, 1},
        {"1f", 16, 0x1F, 2},
        {"0x2e8,57600", 16, 0x2E8, 5},
        {"0xzz", 16, 0, 2},
        {"19", 8, 1, 1},
        {"ff", 10, 0, 0},
        {"18446744073709551617", 10, 1, 20},
        {"", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* end = nullptr;
        EXPECT_EQ(setup_parse_number(c.text, &end, c.base), c.want);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
    }
    // The end pointer is optional.
    EXPECT_EQ(setup_parse_number("42", nullptr, 0), 42u);
}

}  // namespace
