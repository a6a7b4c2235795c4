// The "video=efifb:" grammar, the graphics device and mode choice, screen_info
// and the key wait of the mode listing, against fake graphics output devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <bootproto/boot_params.h>
#include <fake_firmware/firmware.h>
#include <fake_firmware/graphics.h>

#include "graphics.h"
#include "options.h"
#include "stub_state.h"

namespace {

using fake_firmware::GopDevice;
using fake_firmware::GopMode;
using fake_firmware::Graphics;

// Follows a "video=efifb:" value from its text to the screen_info handed on. The parser turns it
// into an efifb_request, and gop_screen_setup picks a graphics device, switches mode if the
// request calls for it, and describes the mode that is then current. Tests add fake devices to the
// fixture's firmware, run the setup, and check the SetMode calls, the console text and the
// screen_info fields. Table tests run TearDown() and SetUp() for each case, so that devices,
// recorded calls and console text do not carry over.
constexpr EFI_GRAPHICS_PIXEL_FORMAT RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT MASK = PixelBitMask;
constexpr EFI_GRAPHICS_PIXEL_FORMAT BLT = PixelBltOnly;
// Five red bits from bit 11, six green from bit 5 and five blue from bit 0, with none reserved:
// together 16 bits.
constexpr EFI_PIXEL_BITMASK RGB565 = {0xF800, 0x07E0, 0x001F, 0};

efifb_request parse(const char* value, efifb_request start = {})
{
    // The parser updates the request in place, so starting from an earlier one shows what a value
    // leaves untouched.
    efifb_request r = start;
    efifb_option_parse(value, &r);
    return r;
}

TEST(EfifbOption, Grammar)
{
    // The expected fields are kind, mode, width, height, pixel format and depth. A pixel format of
    // -1 means that none was asked for, 0 is rgb and 1 is bgr. Numbers follow C prefixes: 0x1f is
    // 31 and 010 is 8. A depth of 288 keeps its low 8 bits, 288 - 256 = 32. A token with anything
    // left over, such as "1024x768x", is invalid as a whole.
    struct Case {
        const char* value;
        efifb_request want;
    } cases[] = {
        {"", {}},
        {"mode=2", {EFIFB_REQUEST_MODE, 2, 0, 0, 0, 0}},
        {"mode=0x1f", {EFIFB_REQUEST_MODE, 31, 0, 0, 0, 0}},
        {"mode=010", {EFIFB_REQUEST_MODE, 8, 0, 0, 0, 0}},
        {"1024x768", {EFIFB_REQUEST_RESOLUTION, 0, 1024, 768, -1, 0}},
        {"1024x768-rgb", {EFIFB_REQUEST_RESOLUTION, 0, 1024, 768, 0, 0}},
        {"1024x768-bgr", {EFIFB_REQUEST_RESOLUTION, 0, 1024, 768, 1, 0}},
        {"1024x768-16", {EFIFB_REQUEST_RESOLUTION, 0, 1024, 768, -1, 16}},
        {"800x600-288", {EFIFB_REQUEST_RESOLUTION, 0, 800, 600, -1, 32}},  // the depth's low 8 bits
        {"auto", {EFIFB_REQUEST_AUTO, 0, 0, 0, 0, 0}},
        {"list", {EFIFB_REQUEST_LIST, 0, 0, 0, 0, 0}},
        // The last valid token wins; invalid ones are skipped.
        {"mode=2,auto", {EFIFB_REQUEST_AUTO, 0, 0, 0, 0, 0}},
        {"auto,mode=2", {EFIFB_REQUEST_MODE, 2, 0, 0, 0, 0}},
        {"mode=3,1024x768x", {EFIFB_REQUEST_MODE, 3, 0, 0, 0, 0}},
        {"640x480,mode=3x", {EFIFB_REQUEST_RESOLUTION, 0, 640, 480, -1, 0}},
        {"1024x768-rgb,800x600", {EFIFB_REQUEST_RESOLUTION, 0, 800, 600, -1, 0}},
        {"list,autox,lists,mode=,mode=x,x1024x768,1024x,1024x768-,1024x768-rgbx", {EFIFB_REQUEST_LIST, 0, 0, 0, 0, 0}},
        {",,list,,", {EFIFB_REQUEST_LIST, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        efifb_request r = parse(c.value);
        EXPECT_EQ(r.kind, c.want.kind);
        // Only the fields that belong to the kind are compared. What the others hold after several
        // tokens is left open.
        if (c.want.kind == EFIFB_REQUEST_MODE)
            EXPECT_EQ(r.mode, c.want.mode);
        if (c.want.kind == EFIFB_REQUEST_RESOLUTION) {
            EXPECT_EQ(r.width, c.want.width);
            EXPECT_EQ(r.height, c.want.height);
            EXPECT_EQ(r.pixel_format, c.want.pixel_format);
            EXPECT_EQ(r.depth, c.want.depth);
        }
    }
    // An empty or wholly invalid value leaves an earlier request in force.
    efifb_request earlier = parse("mode=5");
    EXPECT_EQ(parse("", earlier).mode, 5u);
    EXPECT_EQ(parse("bogus,1024x768x", earlier).kind, EFIFB_REQUEST_MODE);
}

class Gop : public StubFirmwareTest {
protected:
    Graphics& gop() { return fw().module<Graphics>(); }
    // One console device with these modes.
    size_t device(std::vector<GopMode> modes, UINT32 current, EFI_PHYSICAL_ADDRESS fb = 0x80000000)
    {
        GopDevice d;
        d.modes = std::move(modes);
        d.current = current;
        d.frame_buffer = fb;
        // Marked as a console device because the setup prefers those, as DeviceChoice shows.
        d.console_out = true;
        return gop().add(d);
    }
    efifb_request request(const char* value) { return parse(value); }
    std::string console() { return fw().con_out().text(); }
    // TearDown() and SetUp() do not clear this member, so tests that check for untouched fields in
    // a loop declare a zeroed one of their own.
    screen_info si{};
};

TEST_F(Gop, ReachedThroughTheVideoOption)
{
    // "efifb:" must come directly after "video=", so the last row asks for nothing. Values for
    // another driver are ignored, and of two efifb options the later one wins.
    struct Case {
        const char* cmdline;
        efifb_request_kind kind;
    } cases[] = {
        {"video=efifb:list", EFIFB_REQUEST_LIST},
        {"video=efifb:auto video=vesafb:list", EFIFB_REQUEST_AUTO},
        {"video=efifb:auto video=efifb:mode=1", EFIFB_REQUEST_MODE},
        {"video=vesa:efifb:list efifb:list video", EFIFB_REQUEST_NONE},
    };
    for (const auto& c : cases) {
        stub_options options;
        ASSERT_EQ(stub_options_parse(c.cmdline, &options), EFI_SUCCESS);
        EXPECT_EQ(options.graphics_request.kind, c.kind) << c.cmdline;
    }
}

TEST_F(Gop, ScreenInfoFromTheCurrentMode)
{
    // The line length is the mode's pixels per scan line times the bytes per pixel, not the
    // visible width: 1056 * 4 = 4224 and 832 * 2 = 1664. Sizes and positions come from the masks:
    // 0x07E0 is 6 bits from bit 5, 0x3FF00000 is 10 bits from bit 20. An empty mask gives 0 for
    // both.
    struct Case {
        GopMode mode;
        EFI_PHYSICAL_ADDRESS fb;
        uint16_t depth, linelength;
        uint8_t red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
        uint32_t capabilities;
    } cases[] = {
        {{1024, 768, BGR, {}, 1024}, 0x80000000, 32, 4096, 8, 16, 8, 8, 8, 0, 8, 24, 1},
        {{1024, 768, RGB, {}, 1056}, 0x80000000, 32, 4224, 8, 0, 8, 8, 8, 16, 8, 24, 1},
        {{800, 600, MASK, RGB565, 832}, 0xC0000000, 16, 1664, 5, 11, 6, 5, 5, 0, 0, 0, 1},
        {{640, 480, MASK, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}, 640}, 0x80000000, 32, 2560,
         10, 20, 10, 10, 10, 0, 2, 30, 1},
        // Above 4 GiB: the high half goes to ext_lfb_base and capability bit 1.
        {{1280, 800, BGR, {}, 1280}, 0x1'2345'6000, 32, 5120, 8, 16, 8, 8, 8, 0, 8, 24, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.width);
        TearDown();
        SetUp();
        // The mode under test is number 1, so code that described mode 0 instead would report
        // 640x480.
        device({{640, 480, BGR}, c.mode}, 1, c.fb);
        screen_info si{};
        ASSERT_EQ(gop_screen_setup(&si, {}), EFI_SUCCESS);
        EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_EFI);
        EXPECT_EQ(si.lfb_width, c.mode.width);
        EXPECT_EQ(si.lfb_height, c.mode.height);
        EXPECT_EQ(si.lfb_depth, c.depth);
        EXPECT_EQ(si.lfb_linelength, c.linelength);
        // The size covers the padding at the end of each line: 1664 * 600 for the 800x600 mode.
        EXPECT_EQ(si.lfb_size, static_cast<uint32_t>(c.linelength) * c.mode.height);
        EXPECT_EQ(si.lfb_base, static_cast<uint32_t>(c.fb));
        // For 0x123456000 the low half is 0x23456000 and this is 1. Below 4 GiB it is 0, and
        // capability bit 1 stays clear.
        EXPECT_EQ(si.ext_lfb_base, static_cast<uint32_t>(c.fb >> 32));
        EXPECT_EQ(si.capabilities, c.capabilities);
        EXPECT_EQ(si.pages, 1);
        EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos, si.blue_size, si.blue_pos,
                                    si.rsvd_size, si.rsvd_pos}),
                  (std::vector<int>{c.red_size, c.red_pos, c.green_size, c.green_pos, c.blue_size, c.blue_pos,
                                    c.rsvd_size, c.rsvd_pos}));
        // Nothing but the frame-buffer fields is written.
        EXPECT_EQ(si.orig_x | si.orig_y | si.ext_mem_k | si.orig_video_mode | si.orig_video_cols | si.orig_video_lines |
                      si.vesapm_seg | si.vesa_attributes,
                  0);
        EXPECT_TRUE(gop().set_mode_calls(0).empty()) << "no option: no mode switch";
        EXPECT_EQ(console(), "");
    }
}

TEST_F(Gop, DeviceChoice)
{
    GopMode good{1024, 768, BGR}, blt{1024, 768, BLT};
    struct Case {
        std::vector<std::pair<GopMode, bool>> devices;  // current mode, console-out
        int chosen;                                      // -1: none
    } cases[] = {
        {{{good, false}, {good, true}}, 1},   // the console device wins
        {{{good, false}, {good, false}}, 0},  // else the first usable one
        {{{blt, true}, {good, false}}, 1},    // an unusable console device is passed over
        {{{good, true}, {good, true}}, 0},
        {{{blt, true}, {blt, false}}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.devices.size() << " devices, chosen " << c.chosen);
        TearDown();
        SetUp();
        for (size_t i = 0; i < c.devices.size(); i++) {
            GopDevice d;
            d.modes = {c.devices[i].first};
            d.console_out = c.devices[i].second;
            // Each device gets its own frame buffer, 16 MiB apart, so lfb_base tells which one was
            // chosen: 0x81000000 is device 1.
            d.frame_buffer = 0x80000000 + i * 0x1000000;
            gop().add(d);
        }
        screen_info si{};
        EFI_STATUS status = gop_screen_setup(&si, {});
        if (c.chosen < 0) {
            EXPECT_EQ(status, EFI_NOT_FOUND);
            EXPECT_EQ(si.orig_video_isVGA, 0) << "no frame buffer described";
        } else {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(si.lfb_base, 0x80000000u + static_cast<uint32_t>(c.chosen) * 0x1000000);
        }
    }
}

TEST_F(Gop, HandleLookupFailureIsReturned)
{
    device({{800, 600, BGR}}, 0);
    // The firmware's own error must come back as it is, not as the EFI_NOT_FOUND that stands for
    // having no usable device.
    fw().calls().fail("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(gop_screen_setup(&si, {}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(si.orig_video_isVGA, 0);
}

// Modes 0-5 of a device whose current mode is 1.
std::vector<GopMode> six_modes()
{
    // The index is the mode number. Modes 1 to 3 share one size and differ only in pixel format,
    // so the suffix of a request decides between them. Mode 4 cannot be used, and mode 5 is the
    // largest.
    return {
        {640, 480, BGR},  {1024, 768, BGR}, {1024, 768, MASK, RGB565}, {1024, 768, RGB},
        {800, 600, BLT},  {1280, 1024, BGR},
    };
}

TEST_F(Gop, ModeChoice)
{
    // A request by number is checked against the mode count and the pixel format, and a bad one is
    // reported. A resolution that matches nothing is passed over in silence. A search takes the
    // first match: from mode 0, "1024x768-32" gives mode 1, although mode 3 fits as well.
    struct Case {
        const char* option;
        UINT32 current;
        std::vector<UINT32> set;  // SetMode calls
        std::string printed;
    } cases[] = {
        {"mode=5", 1, {5}, ""},
        {"mode=1", 1, {}, ""},  // already current
        {"mode=6", 1, {}, "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode=4", 1, {}, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
        // The current mode matches: no search, no switch.
        {"1024x768-bgr", 1, {}, ""},
        {"1024x768", 1, {}, ""},
        {"1024x768-rgb", 1, {3}, ""},
        {"1024x768-16", 1, {2}, ""},  // only the bit-mask mode spans 16 bits
        {"1024x768-32", 0, {1}, ""},  // formats 0 and 1 are 32 bits deep
        {"1024x768-24", 1, {}, ""},   // none matches: the current mode stays
        {"800x600", 1, {}, ""},       // a blt-only mode never matches
        {"auto", 1, {5}, ""},
        {"auto", 5, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        TearDown();
        SetUp();
        device(six_modes(), c.current);
        // A request that cannot be met does not fail the setup, as there is still a current mode
        // to describe.
        ASSERT_EQ(gop_screen_setup(&si, request(c.option)), EFI_SUCCESS);
        EXPECT_EQ(gop().set_mode_calls(0), c.set);
        UINT32 now = c.set.empty() ? c.current : c.set.back();
        EXPECT_EQ(gop().current_mode(0), now);
        EXPECT_EQ(si.lfb_width, six_modes()[now].width) << "screen_info shows the mode now current";
        EXPECT_EQ(console(), c.printed);
    }
}

TEST_F(Gop, AutoPrefersAreaThenDepthThenTheEarlierMode)
{
    // In the first row, modes 2 and 3 tie on area and depth, so the lower number wins, while mode
    // 1 loses on depth. The second row shows that being current breaks no tie. In the third,
    // 1024x768 at 16 bits beats 800x600 at 32, because area counts first. In the last, the
    // 4000x4000 mode is blt-only and is passed over.
    struct Case {
        std::vector<GopMode> modes;
        UINT32 current, want;
    } cases[] = {
        {{{640, 480, BGR}, {1024, 768, MASK, RGB565}, {1024, 768, BGR}, {768, 1024, BGR}}, 0, 2},
        {{{1024, 768, BGR}, {768, 1024, RGB}}, 1, 0},
        {{{1024, 768, MASK, RGB565}, {800, 600, BGR}}, 1, 0},
        {{{800, 600, BGR}, {4000, 4000, BLT}, {640, 480, BGR}}, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        TearDown();
        SetUp();
        device(c.modes, c.current);
        ASSERT_EQ(gop_screen_setup(&si, request("auto")), EFI_SUCCESS);
        EXPECT_EQ(gop().current_mode(0), c.want);
    }
}

// Modes whose information cannot be had are skipped by a search; asked for by
// number, they are reported. Every information block is given back (the
// fixture fails a test that leaks one).
TEST_F(Gop, QueryAndSetModeFailures)
{
    // Kept in a variable because the second half adds the same device again with a different
    // failure.
    GopDevice d;
    d.modes = six_modes();
    d.current = 0;
    d.console_out = true;
    d.query_fails = {3, 5};
    gop().add(d);
    // Without modes 3 and 5, and with mode 4 blt-only, mode 1 has the largest area and more depth
    // than mode 2.
    ASSERT_EQ(gop_screen_setup(&si, request("auto")), EFI_SUCCESS);
    EXPECT_EQ(gop().current_mode(0), 1u) << "the largest mode whose information came";
    // The only rgb mode is number 3, whose query fails, so nothing matches and mode 1 stays.
    ASSERT_EQ(gop_screen_setup(&si, request("1024x768-rgb")), EFI_SUCCESS);
    EXPECT_EQ(gop().current_mode(0), 1u);
    ASSERT_EQ(gop_screen_setup(&si, request("mode=5")), EFI_SUCCESS);
    // The console text has built up since SetUp(), so this also shows that the two searches before
    // printed nothing.
    EXPECT_EQ(console(), "EFI stub: ERROR: Couldn't get mode information\r\n");

    TearDown();
    SetUp();
    d.query_fails = {};
    // Queries work now and the switch itself fails, which has a message of its own.
    d.set_fails = true;
    gop().add(d);
    screen_info after{};
    ASSERT_EQ(gop_screen_setup(&after, request("mode=2")), EFI_SUCCESS);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(after.lfb_width, 640) << "the current mode is still described";
}

std::string listing(UINT32 current)
{
    std::string text = "Available graphics modes are 0-5\r\n  * = current mode\r\n  - = unusable mode\r\n";
    const char* lines[] = {
        "Mode   0   : Resolution 640x480-bgr\r\n",  "Mode   1   : Resolution 1024x768-bgr\r\n",
        "Mode   2   : Resolution 1024x768-16\r\n",  "Mode   3   : Resolution 1024x768-rgb\r\n",
        "Mode   4  -: Resolution 800x600-blt\r\n",  "Mode   5   : Resolution 1280x1024-bgr\r\n",
    };
    for (UINT32 i = 0; i < 6; i++) {
        std::string line = lines[i];
        // Column 9 is the blank kept for the '*' of the current mode. The '-' of an unusable mode
        // has column 10, so the two marks do not collide.
        if (i == current)
            line[9] = '*';
        text += line;
    }
    return text + "\r\nPress any key to continue (or wait 10 seconds)\r\n";
}

TEST_F(Gop, ListPrintsEveryModeAndWaitsForAKey)
{
    // The units differ: keys and stalls are in microseconds, waits in 100 ns steps. A key after
    // 3'000'000 us ends the wait at 30'000'000, and without a key the 10-second timer ends it at
    // 100'000'000. With no console input there is nothing to wait on, so the code reports that and
    // stalls for 10'000'000 us instead.
    struct Case {
        const char* name;
        uint64_t key_after_us;  // 0: no key
        bool no_console_input;
        std::vector<uint64_t> waits;
        std::vector<UINTN> stalls;
        std::string tail;
    } cases[] = {
        {"a key after 3 s", 3'000'000, false, {30'000'000}, {}, ""},
        {"no key", 0, false, {100'000'000}, {}, ""},
        {"no console input", 0, true, {}, {10'000'000},
         "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        device(six_modes(), 1);
        if (c.key_after_us)
            fw().con_in().push_key({SCAN_NULL, u'x'}, c.key_after_us);
        if (c.no_console_input)
            system_table()->ConIn = nullptr;
        // The listing has no level: it shows even with "quiet".
        stub_log_level_set(4);
        ASSERT_EQ(gop_screen_setup(&si, request("list")), EFI_SUCCESS);
        EXPECT_EQ(console(), listing(1) + c.tail);
        EXPECT_EQ(fw().events().waits(), c.waits);
        EXPECT_EQ(fw().events().stalls(), c.stalls);
        // Listing changes no mode. The setup goes on to describe the current one, number 1.
        EXPECT_TRUE(gop().set_mode_calls(0).empty());
        EXPECT_EQ(si.lfb_width, 1024);
        // The key that ended the wait has been read, so it is not left for whatever reads the
        // console next.
        EXPECT_EQ(fw().con_in().pending(), 0u);
    }
}

TEST_F(Gop, KeyWaitFailures)
{
    // The services in the order the wait uses them. Each row fails one, and its status must reach
    // the caller unchanged.
    struct Case {
        const char* service;
        EFI_STATUS status;
    } cases[] = {
        {"CreateEvent", EFI_OUT_OF_RESOURCES},
        {"SetTimer", EFI_INVALID_PARAMETER},
        {"WaitForEvent", EFI_UNSUPPORTED},
        {"ConIn.ReadKeyStroke", EFI_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        TearDown();
        SetUp();
        // A key is queued so that the wait ends with input and the last row gets as far as
        // ReadKeyStroke.
        fw().con_in().push_key({SCAN_NULL, u'x'}, 1000);
        fw().calls().fail(c.service, 1, c.status);
        EFI_INPUT_KEY key{};
        EXPECT_EQ(console_key_wait(10'000'000, &key), c.status);
        // The timer event never outlives the call (the fixture reports one left open).
        EXPECT_EQ(fw().calls().count("CloseEvent"), std::string(c.service) == "CreateEvent" ? 0u : 1u);
    }
}

TEST(GopPixelBits, MasksSpanTheDepth)
{
    // The depth runs from the lowest to the highest bit set in any of the four masks. 0xF000 alone
    // covers bits 12 to 15 and gives 4, not 16. The reserved mask counts: 0x8000 turns a 15-bit
    // layout into 16. With no bits set the depth is 0. The other formats give 32 and do not depend
    // on the masks.
    struct Case {
        EFI_GRAPHICS_PIXEL_FORMAT format;
        EFI_PIXEL_BITMASK masks;
        uint8_t bits;
    } cases[] = {
        {RGB, {}, 32},
        {BGR, {}, 32},
        {BLT, {}, 32},
        {MASK, RGB565, 16},
        {MASK, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}, 24},
        {MASK, {0x7C00, 0x03E0, 0x001F, 0x8000}, 16},
        {MASK, {0xF000, 0, 0, 0}, 4},
        {MASK, {0, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{0, 1, 1, c.format, c.masks, 1};
        EXPECT_EQ(gop_pixel_bits(info), c.bits) << c.masks.RedMask;
    }
}

}  // namespace
