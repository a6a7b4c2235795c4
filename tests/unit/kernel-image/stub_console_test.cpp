// The EFI stub's console output: levelled messages and the UTF-8 writer.
#include <gtest/gtest.h>

#pragma clang diagnostic ignored "-Wformat-security"

#include <string>

#include "print.h"
#include "recording_console.h"

namespace {

// Checks what reaches the console when text goes through stub_print or straight through
// stub_output_utf8. The fixture's console records each output call, so tests compare either the
// joined text or the separate calls. Because the recording accumulates, cases sharing one test
// clear it between outputs.
class StubConsole : public testing::Test {
protected:
    // The log level outlives a single test, so it is reset on both sides.
    void SetUp() override { stub_log_level_set(STUB_LOG_LEVEL_DEFAULT); }
    void TearDown() override { stub_log_level_set(STUB_LOG_LEVEL_DEFAULT); }
    RecordingConsole console;
};

TEST_F(StubConsole, LevelsAgainstTheLogLevel)
{
    // A message prints only when its level is below the log level: warnings show at 5 but not at
    // 4. Text with no level, or with the \001c marker, prints even at 0.
    struct Case {
        int log_level;
        const char* message;
        bool printed;
    } cases[] = {
        {5, STUB_ERROR "ERROR: e\n", true},    {5, STUB_WARNING "WARNING: w\n", true},
        {5, STUB_INFO "i\n", false},           {5, STUB_DEBUG "DEBUG: d\n", false},
        {4, STUB_WARNING "WARNING: w\n", false}, {4, STUB_ERROR "ERROR: e\n", true},
        {4, "\0010zero\n", true},              {10, STUB_DEBUG "DEBUG: d\n", true},
        {10, STUB_INFO "i\n", true},           {0, "plain\n", true},
        {0, "\001cgoes on\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + 1);
        console.clear();
        stub_log_level_set(c.log_level);
        int n = stub_print(c.message);
        EXPECT_EQ(console.text().empty(), !c.printed);
        // A suppressed message returns 0.
        EXPECT_EQ(n == 0, !c.printed);
    }
}

TEST_F(StubConsole, PrefixOnlyForLevelledMessages)
{
    stub_print(STUB_ERROR "ERROR: Failed to parse options\n");
    EXPECT_EQ(console.text(), "EFI stub: ERROR: Failed to parse options\r\n");
    console.clear();
    // The result counts the formatted characters, "3 items\n" being 8; the CR added on output is
    // not included.
    EXPECT_EQ(stub_print("%d items\n", 3), 8);
    EXPECT_EQ(console.text(), "3 items\r\n");
    console.clear();
    stub_print("\001ccontinued\n");
    EXPECT_EQ(console.text(), "continued\r\n");
}

TEST_F(StubConsole, LongMessageIsCut)
{
    std::string long_text(300, 'x');
    // The 255-character limit applies to the formatted text alone, without the prefix or the
    // truncation note.
    EXPECT_EQ(stub_print(STUB_ERROR "%s", long_text.c_str()), -1);
    EXPECT_EQ(console.text(), "EFI stub: " + std::string(255, 'x') + "[Message truncated]\r\n");
    console.clear();
    std::string exact(255, 'y');
    // Exactly 255 characters still fit, so nothing is cut.
    EXPECT_EQ(stub_print("%s", exact.c_str()), 255);
    EXPECT_EQ(console.text(), exact);
}

TEST_F(StubConsole, Utf8ToConsoleUnits)
{
    // A byte that starts no valid sequence becomes one unit of the same value, and decoding
    // resumes at the next byte: C3 28 gives 00C3 and "(".
    struct Case {
        const char* in;
        std::u16string want;
    } cases[] = {
        {"a\nb", u"a\r\nb"},
        {"\xC3\x28", std::u16string{0x00C3, u'('}},
        {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
        {"\xE0\x80\x80", std::u16string{0x00E0, 0x0080, 0x0080}},
        {"\xC3\xA9\xE2\x82\xAC", std::u16string{0x00E9, 0x20AC}},
        {"\xED\xA0\x80", std::u16string{0x00ED, 0x00A0, 0x0080}},  // a surrogate code point
        {"\xF4\x90\x80\x80", std::u16string{0x00F4, 0x0090, 0x0080, 0x0080}},  // above U+10FFFF
        {"\xFF\x80", std::u16string{0x00FF, 0x0080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        console.clear();
        stub_output_utf8(c.in);
        std::u16string got;
        for (const auto& call : console.calls())
            got += call;
        EXPECT_EQ(got, c.want);
    }
    console.clear();
    stub_output_utf8("");
    // Empty input makes no output call at all.
    EXPECT_TRUE(console.calls().empty());
}

TEST_F(StubConsole, Utf8IsWrittenInChunks)
{
    stub_output_utf8(std::string(300, 'a').c_str());
    // 300 units split as 126 + 126 + 48.
    ASSERT_EQ(console.calls().size(), 3u);
    EXPECT_EQ(console.calls()[0].size(), 126u);
    EXPECT_EQ(console.calls()[1].size(), 126u);
    EXPECT_EQ(console.calls()[2].size(), 48u);
    console.clear();
    // The CR that precedes a line feed counts towards the chunk.
    stub_output_utf8((std::string(124, 'a') + "\nb").c_str());
    // 124 letters plus CR and LF fill the first 126 units, leaving "b" for a second call.
    ASSERT_EQ(console.calls().size(), 2u);
    EXPECT_EQ(console.calls()[0].size(), 126u);
    EXPECT_EQ(console.calls()[1], u"b");
}

}  // namespace
