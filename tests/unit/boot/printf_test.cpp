// The UCS-2 formatter: conversions, its deliberate differences from C, the "%m" texts,
// buffer growth past the stack buffer, and the halts on broken formats.

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "boot/efi-printf.h"
#include "stub_fixture.h"

namespace {

// Copies the text and gives the buffer back to the pool, so `s` must be a non-null, NUL-terminated
// string from the formatter and must not be used afterwards.
std::u16string take(char16_t* s)
{
    std::u16string r(s);
    BS->FreePool(s);
    return r;
}

// The trailing `true` makes printf_internal return a pool string, which take() frees; with `false`
// it writes to the console and returns null, as ConsoleModeWritesToConOut shows. Unlike fmt(),
// this route can hand "%m" a status; str16_printf_alloc has no parameter for one and prints
// "Success".
std::u16string fmt_status(EFI_STATUS status, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char16_t* s = printf_internal(status, format, ap, true);
    va_end(ap);
    return take(s);
}

#define fmt(...) take(str16_printf_alloc(__VA_ARGS__))

using Formatter = StubTest;

TEST_F(Formatter, ConversionsAndDeviationsFromC)
{
    int* some_pointer = reinterpret_cast<int*>(uintptr_t{0xABCD1234});
    struct Case {
        const char* what;
        // The formatting is wrapped in a function so that it runs inside the loop, under the trace
        // naming its case, and not while the table is being built.
        std::function<std::u16string()> run;
        // Several results differ from C. "%08.3d" of 7 gives "00000007", where C drops the 0 flag
        // once a precision is given and pads with blanks. "%+5.0d" of 0 gives nothing, where C
        // writes blanks and the sign. "%hd" of 70000 stays 70000, where C converts to a 16-bit
        // short and prints 4464. Bytes are widened as signed values: 0xE9 is -23 and becomes
        // 0xFFE9.
        std::u16string want;
    } cases[] = {
        {"width pads strings on the left", [] { return fmt("%5s", "ab"); }, u"   ab"},
        {"'-' pads on the right", [] { return fmt("%-5s|", "ab"); }, u"ab   |"},
        {"zero padding after the sign", [] { return fmt("%05d", -42); }, u"-0042"},
        {"precision gives leading zeros", [] { return fmt("%.3u", 7); }, u"007"},
        {"0 with precision 0 writes nothing", [] { return fmt("[%.0u]", 0); }, u"[]"},
        {"... not even width blanks", [] { return fmt("[%3.0u]", 0); }, u"[]"},
        {"'.' without digits leaves the precision unset", [] { return fmt("%.d", 0); }, u"0"},
        {"lower-case hex", [] { return fmt("%x", 255); }, u"ff"},
        {"upper-case hex", [] { return fmt("%X", 255); }, u"FF"},
        {"alternative form", [] { return fmt("%#x", 255); }, u"0xff"},
        {"alternative form upper case", [] { return fmt("%#X", 255); }, u"0XFF"},
        {"alternative form is \"0X\" for decimal too", [] { return fmt("%#d", 66); }, u"0X66"},
        {"zero padding also with a precision", [] { return fmt("%08.3d", 7); }, u"00000007"},
        {"zero padding wins over left-align", [] { return fmt("%-05d|", 42); }, u"00042|"},
        {"zeros go between the sign and the digits", [] { return fmt("%+05d", 42); }, u"+0042"},
        {"zeros go between \"0x\" and the digits", [] { return fmt("%#06x", 255); }, u"0x00ff"},
        {"the precision does not count \"0x\"", [] { return fmt("%#.4x", 255); }, u"0x00ff"},
        {"alternative form of 0", [] { return fmt("%#x", 0); }, u"0x0"},
        {"left-aligned alternative form", [] { return fmt("%-#8x|", 255); }, u"0xff    |"},
        {"0 with precision 0 drops the sign too", [] { return fmt("[%+5.0d]", 0); }, u"[]"},
        {"zero padding does not apply to strings", [] { return fmt("%05s", "ab"); }, u"   ab"},
        {"'+' sign", [] { return fmt("%+d", 5); }, u"+5"},
        {"' ' sign", [] { return fmt("% d", 5); }, u" 5"},
        {"the later sign flag wins", [] { return fmt("% +d|%+ d", 5, 5); }, u"+5| 5"},
        {"sign characters apply to unsigned conversions", [] { return fmt("%+u %+x", 5u, 10u); }, u"+5 +a"},
        {"negative numbers keep '-'", [] { return fmt("%+d", -5); }, u"-5"},
        {"'*' width", [] { return fmt("%*d|", 5, 42); }, u"   42|"},
        {"negative '*' width left-aligns", [] { return fmt("%*d|", -5, 42); }, u"42   |"},
        {"'*' precision", [] { return fmt("%.*d", 3, 7); }, u"007"},
        {"negative '*' precision is ignored", [] { return fmt("%.*d", -1, 7); }, u"7"},
        {"%d reads 32 bits", [] { return fmt("%d %u %i", -1, 0xFFFFFFFFu, INT32_MIN); }, u"-1 4294967295 -2147483648"},
        {"%ld reads 64 bits", [] { return fmt("%ld", int64_t{-0x100000000}); }, u"-4294967296"},
        {"%lu", [] { return fmt("%lu", UINT64_MAX); }, u"18446744073709551615"},
        {"%lld, the most negative value", [] { return fmt("%lld", INT64_MIN); }, u"-9223372036854775808"},
        {"%llx", [] { return fmt("%llx", uint64_t{0xDEADBEEFCAFE}); }, u"deadbeefcafe"},
        {"%zu, %ju and %td are 64-bit", [] { return fmt("%zu %ju %td", size_t{1} << 40, uintmax_t{1} << 33, ptrdiff_t{-1} << 35); },
         u"1099511627776 8589934592 -34359738368"},
        {"%hd reads an int and prints it unshortened", [] { return fmt("%hd %hhu", 70000, 300); }, u"70000 300"},
        {"%c writes one unit", [] { return fmt("%c%c", 'A', 0x263A); }, u"A\u263A"},
        {"%c takes a width", [] { return fmt("%3c|%-3c|", 'x', 'y'); }, u"  x|y  |"},
        {"%s of NULL", [] { return fmt("%s", static_cast<const char*>(nullptr)); }, u"(null)"},
        {"%ls of NULL", [] { return fmt("%ls", static_cast<const char16_t*>(nullptr)); }, u"(null)"},
        {"%ls", [] { return fmt("%ls", u"\u00e9t\u00e9"); }, u"\u00e9t\u00e9"},
        {"precision limits %ls", [] { return fmt("%.2ls", u"abc"); }, u"ab"},
        {"precision limits %s", [] { return fmt("%.1s", "abc"); }, u"a"},
        {"%p", [some_pointer] { return fmt("%p", some_pointer); }, u"0xabcd1234"},
        {"%p of NULL", [] { return fmt("%p", static_cast<void*>(nullptr)); }, u"(null)"},
        {"%%", [] { return fmt("100%%"); }, u"100%"},
        {"width applies to %%", [] { return fmt("%3%"); }, u"  %"},
        {"line feeds become CR LF", [] { return fmt("a\nb\n"); }, u"a\r\nb\r\n"},
        {"bytes above 0x7F are sign-extended", [] { return fmt("\xe9\x80"); }, u"\uffe9\uff80"},
        {"... in %s arguments too", [] { return fmt("%s", "a\xff"); }, u"a\uffff"},
        {"%m without a status argument", [] { return fmt("%m|%d", 3); }, u"Success|3"},
        {"width applies to %m", [] { return fmt_status(EFI_NOT_FOUND, "[%12m]"); }, u"[   Not found]"},
        {"empty format", [] { return fmt(""); }, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8(c.run()), utf8(c.want));
    }
}

TEST_F(Formatter, StatusTexts)
{
    const char* warnings[] = {"Success", "Unknown glyph", "Delete failure", "Write failure",
                              "Buffer too small", "Stale data", "File system", "Reset required"};
    // Indexed by the code with the error bit removed; index 0 is the error bit alone. Entry 14 is
    // "Not found", which the named constant EFI_NOT_FOUND checks again further down.
    const char* errors[] = {
        "Error", "Load error", "Invalid parameter", "Unsupported", "Bad buffer size", "Buffer too small",
        "Not ready", "Device error", "Write protected", "Out of resources", "Volume corrupt", "Volume full",
        "No media", "Media changed", "Not found", "Access denied", "No response", "No mapping", "Time out",
        "Not started", "Already started", "Aborted", "ICMP error", "TFTP error", "Protocol error",
        "Incompatible version", "Security violation", "CRC error", "End of media", "Reserved (29)",
        "Reserved (30)", "End of file", "Invalid language", "Compromised data", "IP address conflict",
        "HTTP error"};
    // The bounds 8 and 36 repeat the lengths of the two arrays by hand; a text added to one needs
    // its loop changed too, or it goes untested.
    for (EFI_STATUS i = 0; i < 8; i++)
        EXPECT_EQ(utf8(fmt_status(i, "%m")), warnings[i]) << i;
    for (EFI_STATUS i = 0; i < 36; i++)
        EXPECT_EQ(utf8(fmt_status(EFI_ERROR_BIT | i, "%m")), errors[i]) << i;

    // The named constants land on the right texts.
    EXPECT_EQ(utf8(fmt_status(EFI_NOT_FOUND, "%m")), "Not found");
    EXPECT_EQ(utf8(fmt_status(EFI_WARN_WRITE_FAILURE, "%m")), "Write failure");
    EXPECT_EQ(utf8(fmt_status(EFI_ABORTED, "%m")), "Aborted");

    // Without a text: like %p.
    EXPECT_EQ(utf8(fmt_status(8, "%m")), "0x8");
    // 36 is 0x24, the first error code past the texts, so the whole status appears in hex with its
    // top bit: 0x8000000000000024.
    EXPECT_EQ(utf8(fmt_status(EFI_ERROR_BIT | 36, "%m")), "0x8000000000000024");
    // A code far beyond the table, to show that it is neither shortened nor folded back onto one
    // of the 36 texts.
    EXPECT_EQ(utf8(fmt_status(EFI_ERROR_BIT | 0x20000000, "%m")), "0x8000000020000000");
}

TEST_F(Formatter, LongTextsMoveToPoolWithoutLoss)
{
    // Yields n letters cycling through 26, starting at `first`. A character lost, repeated or
    // taken from the wrong string at a change of buffer breaks the sequence and shows up in the
    // comparison. The finished text has 1 + 100 + 1 + 100 + 1 + 5 + 1 + 250 + 13 = 472 characters.
    auto text = [](char first, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += static_cast<char>(first + i % 26);
        return s;
    };
    std::string a = text('a', 100), b = text('A', 100), c = text('a', 250);
    // The stack buffer fills in the middle of the second string; then the buffer grows
    // twice more, through conversions and literal runs alike.
    std::u16string got = fmt("<%s>%s|%5d|%s literal tail", a.c_str(), b.c_str(), 42, c.c_str());
    EXPECT_EQ(utf8(got), "<" + a + ">" + b + "|   42|" + c + " literal tail");
}

TEST_F(Formatter, ConsoleModeWritesToConOut)
{
    // A variadic lambda, since printf_internal takes a va_list. The null result means there is no
    // string to free: the text has gone to the console. console() collects both calls, so their
    // outputs are compared as one text, in order.
    auto print = [](EFI_STATUS status, const char* format, ...) {
        va_list ap;
        va_start(ap, format);
        EXPECT_EQ(printf_internal(status, format, ap, false), nullptr);
        va_end(ap);
    };
    std::string long_text(200, 'q');
    print(EFI_NOT_FOUND, "short %m\n");
    print(EFI_SUCCESS, "%s!", long_text.c_str());
    EXPECT_EQ(console(), "short Not found\r\n" + long_text + "!");
}

TEST_F(Formatter, BrokenFormatsHalt)
{
    struct Case {
        const char* what;
        // Three formats fail while being parsed: 'y' is no conversion, "%-" ends right after its
        // flag, and 2147483648 is INT32_MAX + 1, one more than a width may be.
        std::function<void()> run;
        const char* expression;
    } cases[] = {
        {"unknown conversion", [] { str16_printf_alloc("%y"); }, "Code should not be reached"},
        {"NUL inside a conversion", [] { str16_printf_alloc("%-"); }, "Code should not be reached"},
        {"width above INT32_MAX", [] { str16_printf_alloc("%2147483648d", 1); }, "Code should not be reached"},
        {"NULL format", [] { str16_printf_alloc(nullptr); }, "format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The halt ends the process, so each case runs in a child made by EXPECT_EXIT, where
        // exit_on_halt() comes first to turn the halt into the expected exit code. The message
        // must also name efi-printf.cpp; the pattern accepts any line number, so edits that shift
        // that source do not break the test.
        EXPECT_EXIT(
            {
                exit_on_halt();
                c.run();
            },
            testing::ExitedWithCode(HALT_EXIT_CODE),
            std::string("korvane-boot: Assertion '") + c.expression + "' failed at efi-printf.cpp:[0-9]+@");
    }
}

}  // namespace
