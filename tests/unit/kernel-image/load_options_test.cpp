// The load options as the kernel command line: UTF-16 to UTF-8 with the
// 2047-byte cut, EFI_LOAD_OPTION unwrapping, the PCR 9 measurement of the raw
// options, and the stub options parsed from the line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <efi/guids.h>
#include <efi/tcg_event_log.h>
#include <fake_firmware/tcg2.h>

#include "firmware.h"
#include "measure.h"
#include "options.h"
#include "page_end.h"
#include "print.h"
#include "soft_reserve.h"
#include "stub_state.h"

namespace {

// The terminating NUL is not included: u"quiet" gives 10 bytes. Callers that need one append it to
// the text.
std::vector<uint8_t> bytes_of(const std::u16string& text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return std::vector<uint8_t>(p, p + text.size() * sizeof(char16_t));
}

// A boot option descriptor: attributes, FilePathListLength, description, a
// device path (a file node and the end node) and the optional data.
std::vector<uint8_t> load_option(uint32_t attributes, const std::u16string& description,
                                 const std::u16string& optional, int path_length_delta = 0)
{
    // The six-byte head holds the attributes at offset 0 and the path list length at offset 4,
    // which stays zero until the path has been built.
    std::vector<uint8_t> out(6);
    memcpy(out.data(), &attributes, 4);
    auto put = [&](const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };
    put(bytes_of(description + u'\0'));
    std::vector<uint8_t> path = {4, 4, 0, 0};
    put(path);  // placeholder head, fixed below
    // Offset of the file node's head, needed because its length field can be filled in only after
    // the path text is appended. For the description "Linux" it is 6 + 12 = 18.
    size_t node = out.size() - 4;
    put(bytes_of(u"\\a.efi" + std::u16string(1, u'\0')));
    // Four head bytes plus seven UTF-16 units, NUL included, make 18.
    uint16_t node_length = static_cast<uint16_t>(out.size() - node);
    memcpy(&out[node + 2], &node_length, 2);
    put({0x7F, 0xFF, 4, 0});
    // The end node adds 4, so the true length is 22. A nonzero path_length_delta falsifies just
    // this recorded length; the bytes themselves stay well formed.
    uint16_t file_path_length = static_cast<uint16_t>(node_length + 4 + path_length_delta);
    memcpy(&out[4], &file_path_length, 2);
    put(bytes_of(optional));
    return out;
}

class LoadOptions : public StubFirmwareTest {
protected:
    // Runs the conversion on the fake loaded image and takes over the returned pool buffer, which
    // is freed here. A null result is recorded with EXPECT, because ASSERT cannot be used in a
    // function that returns a value, and then reads as an empty string.
    std::string convert(const void* options, uint32_t size)
    {
        fw().loaded_image()->LoadOptions = const_cast<void*>(options);
        fw().loaded_image()->LoadOptionsSize = size;
        char* cmdline = load_options_to_cmdline(fw().loaded_image());
        EXPECT_NE(cmdline, nullptr);
        std::string out = cmdline ? cmdline : "";
        if (cmdline)
            bs::free_pool(cmdline);
        return out;
    }
    std::string convert(const std::vector<uint8_t>& bytes)
    {
        // The object must live until convert returns, since the loaded image is given its data
        // pointer.
        PageEnd at(bytes);
        return convert(at.data(), static_cast<uint32_t>(bytes.size()));
    }
    std::string console() { return fw().con_out().text(); }
};

TEST_F(LoadOptions, Utf16ToUtf8StopsAtNulOrLineFeedAndNeverReadsPastTheSize)
{
    // The NUL case passes its length of 5 explicitly, as the literal alone would end at "ab". A
    // lone surrogate turns into U+FFFD, the bytes EF BF BD, except for a high one in the last
    // position, which yields nothing.
    struct Case {
        const char* name;
        std::u16string units;
        std::string want;
        // With "ab" and one extra byte the size is 5: two whole units are converted and the 'z'
        // must not show up.
        int extra_byte = 0;  // an odd byte behind the units
    } cases[] = {
        {"ascii without NUL", u"quiet splash", "quiet splash"},
        {"stops at NUL", std::u16string(u"ab\0cd", 5), "ab"},
        {"stops at line feed", u"a b\nc", "a b"},
        {"two-byte character", u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
        {"three-byte character", u"\u20ac", "\xe2\x82\xac"},
        {"surrogate pair", u"\U0001F600!", "\xf0\x9f\x98\x80!"},
        {"lone high surrogate at the very end is dropped", u"ab\xd83d", "ab"},
        {"lone high surrogate before another unit", u"\xd83dx", "\xef\xbf\xbdx"},
        {"lone low surrogate", u"\xde00", "\xef\xbf\xbd"},
        {"odd trailing byte is no unit", u"ab", "ab", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = bytes_of(c.units);
        if (c.extra_byte)
            bytes.push_back('z');
        EXPECT_EQ(convert(bytes), c.want);
    }
    // The capture is not cleared between cases, so this one check covers them all: none may print
    // a message.
    EXPECT_EQ(console(), "");
}

TEST_F(LoadOptions, NoOptionsGiveAnEmptyLineAndNoMeasurement)
{
    // The TPM is present, so an empty event list means that nothing was measured and not that
    // there was nowhere to measure to.
    fw().module<fake_firmware::Tpm>().install();
    EXPECT_EQ(convert(nullptr, 0), "");
    // A valid pointer with size 0 must behave like the null pointer above.
    EXPECT_EQ(convert(u"x", 0), "");
    EXPECT_TRUE(fw().module<fake_firmware::Tpm>().events().empty());
}

TEST_F(LoadOptions, LongLinesAreCutAtTheLastSpaceOutsideQuotes)
{
    // The x's sit at even and the spaces at odd offsets. Bytes 0 to 2046 fit, and the space at
    // 2047, just behind the limit, still serves as the cut point, so the full 2047 bytes are kept.
    std::u16string alternating;
    for (int i = 0; i < 2100; i++)
        alternating += i % 2 ? u' ' : u'x';
    // The space between the x's and the y's lies inside the quotes, which leaves the one after "a"
    // at offset 1 as the cut point.
    std::u16string quoted = u"a b=\"" + std::u16string(1000, u'x') + u" " + std::u16string(1100, u'y') + u"\"";
    // 1000 + 1 + 1045 bytes make 2046, so the first two-byte character would end at 2048. The line
    // is cut back to the space at offset 1000.
    std::u16string wide_at_limit = std::u16string(1000, u'x') + u" " + std::u16string(1045, u'y') + u"\u00e9\u00e9";

    struct Case {
        const char* name;
        std::u16string units;
        size_t want_bytes;
    } cases[] = {
        {"alternating x and space", alternating, 2047},
        {"one token", std::u16string(3000, u'x'), 0},
        {"a space inside quotes is no cut point", quoted, 1},
        {"a two-byte character crossing the limit", wide_at_limit, 1000},
        {"exactly 2047 bytes stay whole", std::u16string(2047, u'x'), 2047},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must see its own truncation message and no earlier one.
        fw().con_out().clear_capture();
        std::string got = convert(bytes_of(c.units));
        EXPECT_EQ(got.size(), c.want_bytes);
        // Narrowing unit by unit works because the part expected to survive is ASCII in every
        // case; min keeps the end iterator inside the text.
        std::string narrow(c.units.begin(), c.units.begin() + static_cast<long>(std::min(c.want_bytes, c.units.size())));
        if (c.want_bytes <= 2047 && c.units.size() > 2047)
            EXPECT_EQ(got, narrow);
        // Units can stand in for bytes here: the ASCII cases have equal counts, and the wide one
        // has 2048 units, over the limit by either measure.
        if (c.units.size() > 2047)
            EXPECT_EQ(console(), "EFI stub: ERROR: Command line is too long: truncated to " +
                                     std::to_string(c.want_bytes) + " bytes\r\n");
        else
            EXPECT_EQ(console(), "");
    }
    // Offset 2046 is even, so the kept text ends in 'x' and the space at the cut is dropped.
    EXPECT_EQ(convert(bytes_of(alternating)).back(), 'x');
}

TEST_F(LoadOptions, ExtentCountsUnitsAsTheConversionWrites)
{
    // The first two characters take one unit each and the last a surrogate pair, so four units
    // become 2 + 3 + 4 = 9 bytes.
    cmdline_extent e = cmdline_utf8_extent(u"\u00e9\u20ac\U0001F600", 4);
    EXPECT_EQ(e.bytes, 2u + 3u + 4u);
    EXPECT_EQ(e.units, 4u);
    EXPECT_FALSE(e.truncated);
    // With a null pointer the unit count of 10 must not lead to a read.
    e = cmdline_utf8_extent(nullptr, 10);
    EXPECT_EQ(e.bytes, 0u);
}

TEST_F(LoadOptions, EfiLoadOptionIsUnwrappedToItsOptionalData)
{
    const std::string warnings = "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
                                 "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
    struct Case {
        const char* name;
        std::vector<uint8_t> options;
        // A descriptor that is not unwrapped is converted as plain text: the low half of the
        // attributes becomes the first character and the zero high half ends the line, hence
        // "\x03" or "\x01".
        std::string want;
        bool unwrapped;
    } cases[] = {
        {"active option", load_option(0x1, u"Linux", u"quiet"), "quiet", true},
        {"hidden and category bits", load_option(0x1F09, u"Linux", u"quiet"), "quiet", true},
        {"no optional data", load_option(0x1, u"Linux", u""), "", true},
        {"force-reconnect is no descriptor of ours", load_option(0x3, u"Linux", u"quiet"), "\x03", false},
        {"path length that does not end at the end node", load_option(0x1, u"Linux", u"quiet", 2), "\x01", false},
        {"too short", {1, 0, 0, 0, 4}, "\x01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset makes the warning due again, so each unwrapped case can expect it. The system
        // table has to be set again afterwards.
        stub_state_reset();
        efi_system_table = system_table();
        fw().con_out().clear_capture();
        EXPECT_EQ(convert(c.options), c.want);
        EXPECT_EQ(console(), c.unwrapped ? warnings : "");
    }

    // Once per start, however often the options are unwrapped.
    stub_state_reset();
    efi_system_table = system_table();
    fw().con_out().clear_capture();
    std::vector<uint8_t> option = load_option(0x1, u"Linux", u"quiet");
    EXPECT_EQ(convert(option), "quiet");
    EXPECT_EQ(convert(option), "quiet");
    EXPECT_EQ(console(), warnings);
}

TEST_F(LoadOptions, DescriptorsRunningOutOfTheOptionsAreLeftAlone)
{
    // Without optional data this is 6 + 12 + 22 = 40 bytes, and the cuts keep 10, 20 and 36 of
    // them.
    std::vector<uint8_t> option = load_option(0x1, u"Linux", u"");
    struct Case {
        const char* name;
        size_t keep;
    } cases[] = {
        {"description without its NUL", 6 + 4},
        {"device path cut in its node head", 6 + 12 + 2},
        {"device path without its end node", option.size() - 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> cut(option.begin(), option.begin() + static_cast<long>(c.keep));
        PageEnd at(cut);
        const void* p = at.data();
        uint32_t size = static_cast<uint32_t>(cut.size());
        const void* before = p;
        // Pointer and size are updated in place, so a refusal shows in both keeping their old
        // values.
        load_option_unwrap(&p, &size);
        EXPECT_EQ(p, before);
        EXPECT_EQ(size, cut.size());
    }
    // A node whose length runs past the options.
    std::vector<uint8_t> bad = option;
    // Offset 20 is the low byte of the file node's length, which goes from 18 to 255 in a 40-byte
    // buffer.
    bad[6 + 12 + 2] = 0xFF;
    const void* p = bad.data();
    uint32_t size = static_cast<uint32_t>(bad.size());
    load_option_unwrap(&p, &size);
    EXPECT_EQ(p, bad.data());
}

TEST_F(LoadOptions, RawOptionsAreMeasuredIntoPcr9)
{
    auto& tpm = fw().module<fake_firmware::Tpm>();
    tpm.install();
    std::vector<uint8_t> option = load_option(0x1, u"Linux", u"quiet");
    EXPECT_EQ(convert(option), "quiet");
    // ASSERT, because the first event is indexed next.
    ASSERT_EQ(tpm.events().size(), 1u);
    const auto& e = tpm.events()[0];
    EXPECT_EQ(e.index, 9u);
    EXPECT_EQ(e.event_type, EV_EVENT_TAG);
    EXPECT_EQ(e.data, option) << "the options before unwrapping";
    // The tagged event starts with a four-byte id and a little-endian data size: 26 is the 25
    // characters of the description plus its NUL, which sizeof includes below.
    std::vector<uint8_t> tag = {0xED, 0x22, 0x3B, 0x8F, 26, 0, 0, 0};
    const char description[] = "LOADED_IMAGE::LoadOptions";
    tag.insert(tag.end(), description, description + sizeof description);
    EXPECT_EQ(e.event, tag);
    EXPECT_EQ(e.record.size(), 18u + 8u + 26u);
}

TEST_F(LoadOptions, AFailedAllocationGivesNull)
{
    // Just the first AllocatePool call fails, and the null result must reach the caller.
    fw().calls().fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    fw().loaded_image()->LoadOptions = const_cast<char16_t*>(u"quiet");
    fw().loaded_image()->LoadOptionsSize = 12;
    EXPECT_EQ(load_options_to_cmdline(fw().loaded_image()), nullptr);
}

class StubOptions : public StubFirmwareTest {};

TEST_F(StubOptions, LaterTokensWinAndTheListWordsApply)
{
    // The defaults are what an empty line gives, so a case names only the fields that differ.
    struct Want {
        bool nokaslr = false, noinitrd = false, no5lvl = false, nochunk = false, nosoftreserve = false,
             disable_early_pci_dma = false;
        int32_t mem_encrypt = 0, log_level = 5;
    };
    // A later efi= list replaces nochunk from an earlier one, while disable_early_pci_dma survives
    // until its no_ form appears. Words after "--" are ignored, and in "mem_encrypt=on,off" the
    // first word decides.
    struct Case {
        const char* cmdline;
        Want want;
    } cases[] = {
        {"nokaslr noinitrd no5lvl", {.nokaslr = true, .noinitrd = true, .no5lvl = true}},
        {"nokaslr=0", {.nokaslr = true}},
        {"-- nokaslr", {}},
        {"quiet -- nokaslr", {.log_level = 4}},
        {"efi=nochunk efi=debug", {.log_level = 10}},
        {"efi=debug quiet", {.log_level = 4}},
        {"efi=nochunk,nosoftreserve,novamap", {.nochunk = true, .nosoftreserve = true}},
        {"efi=disable_early_pci_dma", {.disable_early_pci_dma = true}},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=nochunk", {.nochunk = true, .disable_early_pci_dma = true}},
        {"mem_encrypt=on,off", {.mem_encrypt = 1}},
        {"mem_encrypt=off", {.mem_encrypt = -1}},
        {"mem_encrypt=maybe mem_encrypt", {}},
        {"efi", {}},
        {"  \"quiet\"  noinitrd=\"x y\"", {.noinitrd = true, .log_level = 4}},
        {"video=efifb:auto video=vesafb:1 efi=nosoftreserve", {.nosoftreserve = true}},
        {"noinitrdx nokaslrs", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        // Starting from zero shows that the parser itself sets the default log level of 5.
        stub_options got{};
        ASSERT_EQ(stub_options_parse(c.cmdline, &got), EFI_SUCCESS);
        EXPECT_EQ(got.nokaslr, c.want.nokaslr);
        EXPECT_EQ(got.noinitrd, c.want.noinitrd);
        EXPECT_EQ(got.no5lvl, c.want.no5lvl);
        EXPECT_EQ(got.nochunk, c.want.nochunk);
        EXPECT_EQ(got.nosoftreserve, c.want.nosoftreserve);
        EXPECT_EQ(got.disable_early_pci_dma, c.want.disable_early_pci_dma);
        EXPECT_EQ(got.mem_encrypt, c.want.mem_encrypt);
        EXPECT_EQ(got.log_level, c.want.log_level);
    }
}

TEST_F(StubOptions, OnlyTheFirst2047BytesAreParsed)
{
    // The space is at offset 2040 and "nokaslr" fills 2041 to 2047. The limit ends at offset 2046,
    // so the parser sees "nokasl", which matches no option.
    std::string line = std::string(2040, 'x') + " nokaslr noinitrd";
    stub_options got{};
    ASSERT_EQ(stub_options_parse(line.c_str(), &got), EFI_SUCCESS);
    EXPECT_FALSE(got.nokaslr) << "it straddles the limit";
    EXPECT_FALSE(got.noinitrd);
    EXPECT_EQ(stub_options_parse(nullptr, &got), EFI_SUCCESS);
}

TEST_F(StubOptions, TheCopyIsFreedAndItsAllocationFailureReported)
{
    // One failure is armed, so the second parse of the same line succeeds and shows that the first
    // left nothing behind.
    fw().calls().fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    stub_options got{};
    EXPECT_EQ(stub_options_parse("nokaslr", &got), EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(got.nokaslr);
    EXPECT_EQ(stub_options_parse("nokaslr", &got), EFI_SUCCESS);
    EXPECT_TRUE(got.nokaslr);
}

// What the steps cannot be handed reads the published options: the log level
// and, for the decompressor too, soft reserve.
TEST_F(StubOptions, PublishingSetsTheLogLevelAndSoftReserve)
{
    struct Case {
        const char* cmdline;
        // The default level 5 lets warnings through but not info, quiet's level 4 holds back
        // warnings too, and debug's level 10 prints all three.
        bool debug_printed, info_printed, warning_printed;
        bool soft_reserve;
    } cases[] = {
        {"", false, false, true, true},
        {"quiet efi=nosoftreserve", false, false, false, false},
        {"efi=debug", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        stub_options got{};
        ASSERT_EQ(stub_options_parse(c.cmdline, &got), EFI_SUCCESS);
        // Parsing fills just the local struct; stub_print and soft_reserve_enabled see the values
        // after this call.
        stub_options_publish(got);
        fw().con_out().clear_capture();
        stub_print(STUB_DEBUG "DEBUG: d\n");
        stub_print(STUB_INFO "i\n");
        stub_print(STUB_WARNING "WARNING: w\n");
        std::string text = fw().con_out().text();
        EXPECT_EQ(text.find("DEBUG: d") != std::string::npos, c.debug_printed) << text;
        EXPECT_EQ(text.find("EFI stub: i") != std::string::npos, c.info_printed) << text;
        EXPECT_EQ(text.find("WARNING: w") != std::string::npos, c.warning_printed) << text;
        EXPECT_EQ(soft_reserve_enabled(), c.soft_reserve);
    }
}

}  // namespace
