// The splash picture on the screen of the graphics-output protocol: centring, the
// background, pictures that are not drawn, firmware refusals on the way, the console's
// switch between text and graphics mode, and the splash of a whole run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp_builder.h"
#include "boot/log.h"
#include "boot/pe.h"
#include "boot/splash.h"
#include "boot/stub.h"
#include "fake_firmware/screen.h"
#include "fake_firmware/images.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::BltCall;
using fake_firmware::ConsoleControl;
using fake_firmware::Screen;
using fake_firmware::ImageMatch;
using test_bmp::Bmp;
using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

constexpr Pixel BLACK{0, 0, 0, 0};
constexpr Pixel GREY{0xC0, 0xC0, 0xC0, 0};
// What the screen shows before the stub draws.
constexpr Pixel BEFORE{1, 2, 3, 4};

// A 24-bit picture whose pixel (x, y), counted from the top left, is
// {blue 10 + x, green 20 + y, red 30}.
Bmp picture24(uint32_t width, uint32_t height)
{
    // The rows go in file order, which is bottom up for a BMP of positive height: with height 2,
    // the first row pushed gets green 21 and is the picture's lower one. The colours stay distinct
    // up to width 246 and height 236; beyond that a byte would wrap.
    Bmp b{.width = width, .height = height, .depth = 24};
    for (uint32_t r = 0; r < height; r++) {
        std::vector<uint8_t> row;
        for (uint32_t x = 0; x < width; x++)
            row.insert(row.end(), {uint8_t(10 + x), uint8_t(20 + (height - 1 - r)), 30});
        b.rows.push_back(row);
    }
    return b;
}
Pixel picture24_at(uint32_t x, uint32_t y)
{
    return Pixel{uint8_t(10 + x), uint8_t(20 + y), 30, 0};
}

class Splash : public StubTest {
protected:
    // Installs the graphics output, which the fake lacks until then; NoGraphicsOutput relies on
    // that. The reference belongs to the current fake, so it has to be fetched again after a
    // TearDown and SetUp.
    Screen& screen(UINT32 width = 10, UINT32 height = 6)
    {
        Screen& g = fw().module<Screen>();
        g.install(width, height, BEFORE);
        return g;
    }

    EFI_STATUS draw(const std::vector<uint8_t>& bmp, Pixel background = BLACK)
    {
        return graphics_splash(bmp.data(), bmp.size(), &background);
    }

    // The screen is the background, with the picture at (x, y).
    void expect_screen(const Screen& g, Pixel background, UINT32 x, UINT32 y, UINT32 w, UINT32 h)
    {
        for (UINT32 sy = 0; sy < g.height(); sy++)
            for (UINT32 sx = 0; sx < g.width(); sx++) {
                // Half-open ranges: at (3, 2) with size 3 x 2, x from 3 to 5 and y from 2 to 3 are
                // inside. A size of 0 x 0 leaves nothing inside, which is how a screen with the
                // background alone is checked.
                bool inside = sx >= x && sx < x + w && sy >= y && sy < y + h;
                Pixel want = inside ? picture24_at(sx - x, sy - y) : background;
                ASSERT_EQ(g.at(sx, sy), want) << "at " << sx << ", " << sy;
            }
    }

    // BEFORE is neither a background nor a colour of the picture (its blue is 1, the picture's
    // start at 10), so both a fill and a draw would show here.
    void expect_unchanged(const Screen& g)
    {
        for (UINT32 sy = 0; sy < g.height(); sy++)
            for (UINT32 sx = 0; sx < g.width(); sx++)
                ASSERT_EQ(g.at(sx, sy), BEFORE) << "at " << sx << ", " << sy;
    }
};

TEST_F(Splash, DrawnCentredOverTheBackgroundInOneFillOneReadOneDraw)
{
    Screen& g = screen(10, 6);
    EXPECT_EQ(draw(test_bmp::build(picture24(3, 2))), EFI_SUCCESS);
    expect_screen(g, BLACK, 3, 2, 3, 2);
    // Fatal, because the references below index the list. The order matters: the read comes after
    // the fill, so what is read back is the background and not what the screen showed before.
    ASSERT_EQ(g.blts().size(), 3u);
    const BltCall& fill = g.blts()[0];
    const BltCall& read = g.blts()[1];
    const BltCall& put = g.blts()[2];
    EXPECT_EQ(fill.operation, EfiBltVideoFill);
    EXPECT_EQ((std::vector<UINTN>{fill.destination_x, fill.destination_y, fill.width, fill.height}),
              (std::vector<UINTN>{0, 0, 10, 6}));
    EXPECT_EQ(read.operation, EfiBltVideoToBltBuffer);
    EXPECT_EQ((std::vector<UINTN>{read.source_x, read.source_y, read.width, read.height}),
              (std::vector<UINTN>{3, 2, 3, 2}));
    EXPECT_EQ(put.operation, EfiBltBufferToVideo);
    EXPECT_EQ((std::vector<UINTN>{put.destination_x, put.destination_y, put.width, put.height}),
              (std::vector<UINTN>{3, 2, 3, 2}));
    EXPECT_EQ(console(), "");  // nothing logged
}

TEST_F(Splash, Placement)
{
    // Each offset is half of what the screen has left over: 11 - 4 = 7 gives x 3, 7 - 4 = 3 gives
    // y 1, and 10 - 1 = 9 gives x 4.
    struct Case {
        UINT32 screen_w, screen_h, w, h, x, y;
    } cases[] = {
        {10, 6, 4, 2, 3, 2},
        {11, 7, 4, 4, 3, 1},   // odd differences round down
        {10, 6, 10, 6, 0, 0},  // the whole screen
        {10, 6, 1, 6, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " on " << c.screen_w << "x" << c.screen_h);
        TearDown();
        SetUp();
        Screen& g = screen(c.screen_w, c.screen_h);
        EXPECT_EQ(draw(test_bmp::build(picture24(c.w, c.h))), EFI_SUCCESS);
        expect_screen(g, BLACK, c.x, c.y, c.w, c.h);
    }
}

TEST_F(Splash, PicturesThatAreNotDrawnLeaveTheScreenAsItWas)
{
    auto malformed = test_bmp::build(picture24(3, 2));
    malformed[0] = 'X';
    struct Case {
        const char* what;
        std::vector<uint8_t> bmp;
    } cases[] = {
        {"two pixels wider than the screen", test_bmp::build(picture24(12, 2))},
        {"one pixel taller than the screen", test_bmp::build(picture24(3, 7))},
        {"not a BMP file", malformed},
        {"53 bytes", std::vector<uint8_t>(malformed.begin(), malformed.begin() + 53)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Screen& g = screen(10, 6);
        // Counted after the screen is installed, so the later comparison sees the allocations of
        // the draw alone.
        uint64_t pools = fw().calls().count("AllocatePool");
        // Which error comes back is left open; what counts is that there is one and that not even
        // the background fill has happened.
        EXPECT_NE(draw(c.bmp), EFI_SUCCESS);
        expect_unchanged(g);
        EXPECT_TRUE(g.blts().empty());
        EXPECT_EQ(fw().calls().count("AllocatePool"), pools);  // no buffer for a picture not drawn
        EXPECT_EQ(console(), "");
    }
}

TEST_F(Splash, NoGraphicsOutput)
{
    auto bmp = test_bmp::build(picture24(3, 2));
    EXPECT_EQ(draw(bmp), EFI_NOT_FOUND);
    EXPECT_EQ(console(), "");
}

TEST_F(Splash, BackgroundByVendor)
{
    struct Case {
        const char16_t* vendor;
        Pixel want;
    } cases[] = {
        {u"Apple", GREY},
        {u"APPLE", GREY},
        {u"aPpLe", GREY},
        {u"Apple Inc.", BLACK},
        {u"EDK II", BLACK},
        {u"", BLACK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(c.vendor)));
        // The vendor alone changes between cases, so the same fake serves them all. The rows call
        // for a whole-string comparison that ignores case: "Apple Inc." already gets black.
        fw().set_vendor(c.vendor);
        EXPECT_EQ(splash_background(), c.want);
    }
}

TEST_F(Splash, AlphaBlendsOverTheGreyOfApple)
{
    fw().set_vendor(u"Apple");
    // The 2 x 1 picture lands at ((4 - 2) / 2, (3 - 1) / 2) = (1, 1).
    Screen& g = screen(4, 3);
    // 2 x 1: half-transparent blue 200, then fully transparent white.
    Bmp b{.width = 2, .height = 1, .depth = 32, .compression = 3, .info_size = 56,
          .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, .rows = {test_bmp::le32({0x800000C8, 0x00FFFFFF})}};
    auto bmp = test_bmp::build(b);
    Pixel background = splash_background();
    EXPECT_EQ(graphics_splash(bmp.data(), bmp.size(), &background), EFI_SUCCESS);
    // (old x (255 - a) + c x a) >> 8 with old = 0xC0: blue (192 x 127 + 200 x 128) >> 8
    // = 195, the zero channels 192 x 127 >> 8 = 95; transparent: 192 x 255 >> 8 = 191.
    EXPECT_EQ(g.at(1, 1), (Pixel{195, 95, 95, 0}));
    EXPECT_EQ(g.at(2, 1), (Pixel{191, 191, 191, 0}));
    // Outside the picture the fill's 192 is kept exactly, whereas a fully transparent pixel comes
    // out as 191: blending touches just the picture's rectangle.
    EXPECT_EQ(g.at(0, 1), GREY);
    EXPECT_EQ(g.at(3, 0), GREY);
}

TEST_F(Splash, FirmwareRefusalsOnTheWay)
{
    auto bmp = test_bmp::build(picture24(3, 2));
    // `nth` counts the calls of that one service, so the fill, the read and the draw are Gop.Blt
    // 1, 2 and 3. The rows after the first fail once the fill is done, which is why `filled` is
    // true there.
    struct Case {
        const char* what;
        const char* service;
        uint64_t nth;
        bool filled;  // else the screen is left as it was
    } cases[] = {
        {"the fill", "Gop.Blt", 1, false},
        {"the buffer", "AllocatePool", 1, true},
        {"reading the screen", "Gop.Blt", 2, true},
        {"asking the console its mode", "ConsoleControl.GetMode", 1, true},
        {"switching to graphics mode", "ConsoleControl.SetMode", 1, true},
        {"the drawing", "Gop.Blt", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Screen& g = screen(10, 6);
        // Starting in text mode makes the draw both ask for the mode and switch it. In graphics
        // mode there would be no SetMode call for the injected failure to hit.
        fw().module<ConsoleControl>().install(EfiConsoleControlScreenText);
        fw().calls().fail(c.service, c.nth, EFI_DEVICE_ERROR);
        EXPECT_EQ(draw(bmp), EFI_DEVICE_ERROR);  // does not halt
        if (c.filled)
            expect_screen(g, BLACK, 3, 2, 0, 0);
        else
            expect_unchanged(g);
        EXPECT_EQ(console(), "");
        // The buffer is freed on every path: the fixture's leak check.
    }
}

TEST_F(Splash, ConsoleModeSwitch)
{
    struct Case {
        const char* what;
        bool protocol;
        EFI_CONSOLE_CONTROL_SCREEN_MODE before;
        bool want_graphics;
        const char* failing;
        EFI_STATUS status;
        // The modes that were really set; a SetMode that fails is expected to leave no entry.
        std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> sets;
        // Also stands for "a switch was tried": the wait and the hidden cursor go together, and
        // both happen even when SetMode then fails.
        bool cursor_off;
    } cases[] = {
        {"no console-control protocol: nothing to switch", false, EfiConsoleControlScreenText, true, nullptr,
         EFI_SUCCESS, {}, false},
        {"text to graphics", true, EfiConsoleControlScreenText, true, nullptr, EFI_SUCCESS,
         {EfiConsoleControlScreenGraphics}, true},
        {"graphics to text", true, EfiConsoleControlScreenGraphics, false, nullptr, EFI_SUCCESS,
         {EfiConsoleControlScreenText}, true},
        {"already in graphics mode", true, EfiConsoleControlScreenGraphics, true, nullptr, EFI_SUCCESS, {}, false},
        {"GetMode fails", true, EfiConsoleControlScreenText, true, "ConsoleControl.GetMode", EFI_DEVICE_ERROR, {},
         false},
        {"SetMode fails: the cursor goes all the same", true, EfiConsoleControlScreenText, true,
         "ConsoleControl.SetMode", EFI_UNSUPPORTED, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ConsoleControl& cc = fw().module<ConsoleControl>();
        if (c.protocol)
            cc.install(c.before);
        if (c.failing)
            fw().calls().fail(c.failing, 1, c.status);
        // The cursor is on beforehand, so finding it off afterwards shows that the switch hid it.
        ST->ConOut->EnableCursor(ST->ConOut, true);
        log_error("one message to read first");
        fw().con_out().clear_capture();
        // Taken after the message is logged, so a stall during logging would not count.
        size_t stalls = fw().events().stalls().size();

        EXPECT_EQ(console_graphics_mode(c.want_graphics), c.status);
        EXPECT_EQ(cc.sets(), c.sets);
        EXPECT_EQ(fw().con_out().mode().CursorVisible, !c.cursor_off);
        // Before the screen changes, the message gets its 2.5 s.
        bool switched = c.cursor_off;
        // No stall when GetMode fails or the mode is already in force: the wait is spent only once
        // a change is due.
        EXPECT_EQ(fw().events().stalls().size(), stalls + (switched ? 1 : 0));
        if (switched)
            EXPECT_EQ(fw().events().stalls().back(), 2500000u);
    }
}

TEST_F(Splash, DisplaySplashTakesTheSection)
{
    Screen& g = screen(10, 6);
    auto image = test_pe::build({{".text", {0xC3}}, {".splash", test_bmp::build(picture24(3, 2))}});
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    loaded.ImageBase = image.data();
    loaded.ImageSize = image.size();
    // All zero at first; a memory_size of 0 stands for a section that is absent.
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    ASSERT_EQ(pe_memory_locate_sections(ByteView(image.data(), image.size()), unified_sections, sections),
              EFI_SUCCESS);
    ASSERT_NE(sections[UNIFIED_SECTION_SPLASH].memory_size, 0u);

    display_splash(&loaded, sections);
    expect_screen(g, BLACK, 3, 2, 3, 2);

    // Without the section nothing happens.
    sections[UNIFIED_SECTION_SPLASH] = {};
    // The list still holds the blits of the first call, so the test compares counts instead of
    // expecting an empty list.
    size_t blts = g.blts().size();
    display_splash(&loaded, sections);
    EXPECT_EQ(g.blts().size(), blts);
}

TEST_F(Splash, ARunShowsThePictureBeforeTheKernelAndLeavesTextModeAfter)
{
    Screen& g = screen(10, 6);
    ConsoleControl& cc = fw().module<ConsoleControl>();
    cc.install(EfiConsoleControlScreenText);
    fw().images().set_self_image(test_pe::build({
        {".ovlan", test_pe::build({{".text", std::vector<uint8_t>(32, 0xCC)}})},
        {".splash", test_bmp::build(picture24(4, 2))},
    }));
    // Both start with the values of a failed run, so a start callback that is never reached fails
    // the test.
    bool drawn_at_start = false;
    EFI_CONSOLE_CONTROL_SCREEN_MODE mode_at_start = EfiConsoleControlScreenText;
    // Runs in place of the kernel image when that is started. The mode has to be looked at here,
    // because `run` goes back to text mode before it returns.
    fw().images().on_start(ImageMatch::any(), [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
        // The picture is at ((10 - 4) / 2, (6 - 2) / 2) = (3, 2). Its first and last pixels are
        // compared: (6, 3) on the screen is (3, 1) in the picture.
        drawn_at_start = g.blts().size() == 3 && g.at(3, 2) == picture24_at(0, 0) && g.at(6, 3) == picture24_at(3, 1);
        mode_at_start = cc.mode();
        return EFI_ABORTED;
    });

    EXPECT_EQ(run(image_handle()), EFI_ABORTED);
    EXPECT_TRUE(drawn_at_start);
    EXPECT_EQ(mode_at_start, EfiConsoleControlScreenGraphics);
    EXPECT_EQ(cc.sets(), (std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{EfiConsoleControlScreenGraphics,
                                                                       EfiConsoleControlScreenText}));
}

}  // namespace
