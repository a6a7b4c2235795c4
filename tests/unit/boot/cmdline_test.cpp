// The caller's arguments and the profile they select, sanitising, and UTF-8 conversion.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/cmdline.h"
#include "boot/efi-string.h"
#include "boot/ownership.h"
#include "efi/guids.h"
#include "efi/protocols/shell_parameters.h"
#include "stub_fixture.h"

namespace {

struct Parsed {
    std::u16string line;  // "<none>" for no line
    uint32_t profile;
};

using Arguments = StubTest;

Parsed parse(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* li)
{
    char16_t* line = reinterpret_cast<char16_t*>(1);
    uint32_t profile = 77;
    process_arguments(image, li, &line, &profile);
    Parsed p{line ? std::u16string(line) : u"<none>", profile};
    if (line)
        BS->FreePool(line);
    return p;
}

TEST_F(Arguments, FromLoadOptions)
{
    struct Case {
        std::u16string options;  // as LoadOptions, byte for byte
        uint32_t size_override = UINT32_MAX;
        std::u16string line;
        uint32_t profile;
    } cases[] = {
        {std::u16string(u"@1 quiet\0", 9), UINT32_MAX, u"quiet", 1},
        {std::u16string(u"@1  quiet\0", 10), UINT32_MAX, u"quiet", 1},
        {std::u16string(u"@1quiet\0", 8), UINT32_MAX, u"@1quiet", 0},
        {std::u16string(u"@2\0", 3), UINT32_MAX, u"", 2},
        {std::u16string(u"@4294967295\0", 12), UINT32_MAX, u"", UINT32_MAX},
        {std::u16string(u"@4294967296\0", 12), UINT32_MAX, u"@4294967296", 0},
        {std::u16string(u"@x\0", 3), UINT32_MAX, u"@x", 0},
        {std::u16string(u"a\tb  \0", 6), UINT32_MAX, u"a b", 0},
        {std::u16string(u"\x01raw", 4), UINT32_MAX, u"<none>", 0},
        {std::u16string(u"no terminator"), UINT32_MAX, u"no terminator", 0},
        {std::u16string(u"cut here"), 6, u"cut", 0},          // at most LoadOptionsSize / 2 units
        {std::u16string(u"x\0", 2), 1, u"<none>", 0},         // less than one unit
        {std::u16string(u"first\0second\0", 13), UINT32_MAX, u"first", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.options));
        auto* li = fw().loaded_image();
        std::u16string options = c.options;
        li->LoadOptions = options.data();
        li->LoadOptionsSize = c.size_override != UINT32_MAX ? c.size_override : static_cast<UINT32>(options.size() * 2);
        Parsed p = parse(image_handle(), li);
        EXPECT_EQ(utf8(p.line), utf8(c.line));
        EXPECT_EQ(p.profile, c.profile);
    }
}

TEST_F(Arguments, FromTheShell)
{
    struct Case {
        std::vector<std::u16string> argv;
        std::u16string line;
        uint32_t profile;
    } cases[] = {
        {{u"stub.efi"}, u"<none>", 0},
        {{u"stub.efi", u"@3", u"a", u"b"}, u"a b", 3},
        {{u"stub.efi", u"@3"}, u"<none>", 3},
        {{u"stub.efi", u"@x", u"y"}, u"@x y", 0},
        {{u"stub.efi", u"@3a"}, u"@3a", 0},
        {{u"stub.efi", u" spaced\t"}, u" spaced\t", 0},  // shell arguments are not sanitised
    };
    for (const auto& c : cases) {
        std::vector<CHAR16*> argv;
        for (const auto& a : c.argv)
            argv.push_back(const_cast<CHAR16*>(a.c_str()));
        EFI_SHELL_PARAMETERS_PROTOCOL shell{argv.data(), argv.size(), nullptr, nullptr, nullptr};
        fw().protocols().add(image_handle(), EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell);
        Parsed p = parse(image_handle(), fw().loaded_image());
        EXPECT_EQ(utf8(p.line), utf8(c.line));
        EXPECT_EQ(p.profile, c.profile);
        fw().protocols().uninstall(image_handle(), &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell);
    }
}

TEST_F(Arguments, Sanitise)
{
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"a\tb  ", u"a b"}, {u"  lead", u"lead"}, {u"a\x7f\x01z", u"a  z"}, {u" \t\n ", u""}, {u"", u""},
        {u"keep  two", u"keep  two"},
    };
    for (const auto& c : cases) {
        std::u16string s = c.in;
        cmdline_sanitize(s.data());
        EXPECT_EQ(utf8(std::u16string(s.c_str())), utf8(c.out));
    }
}

TEST_F(Arguments, Utf8ToUcs2)
{
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"plain", u"plain"},
        {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
        {"\xe2\x98\xba", u"\u263a"},
        {"a\xf0\x9f\x98\x80" "b", u"ab"},    // outside the basic plane: dropped
        {"a\x80" "b", u"ab"},                // a stray continuation byte is skipped
        {"a\xc3" "bc", u"ac"},              // an invalid sequence is dropped whole, "b" with it
        {"a\xe2\x98", u"a"},                 // cut short at the end
        {"a\xed\xa0\x80" "b", u"ab"},        // a surrogate value
        {"a\xfe\xff" "b", u"ab"},
        {std::string("a\0b", 3), u"a"},      // NUL ends the text
        {"\xc1\x81", u"A"},                  // overlong forms are not rejected
        {"a\xc0\x80" "b", u"ab"},            // but one of NUL would cut the line short
        {"a\xe0\x80\x80" "b", u"ab"},
        {"a\xf8\x88\x80\x80\x80" "b", u"ab"},  // a five-byte form: read, then dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        PoolPtr<char16_t> s(utf8_to_str16_dup(c.in.data(), c.in.size()));
        ASSERT_TRUE(s);
        EXPECT_EQ(utf8(s.get()), utf8(c.out));
    }
    EXPECT_EQ(utf8_to_str16_dup(nullptr, 3), nullptr);
    EXPECT_EQ(utf8_to_str16_dup("x", 0), nullptr);
}

}  // namespace
