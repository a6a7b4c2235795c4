#include <deque>
#include <string>
#include <vector>

#include "fake_video.h"
#include "heap.h"
#include "setup_state.h"
#include "setup_test.h"
#include "video.h"

namespace {

constexpr const char* PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
constexpr const char* ENTER_MODE = "Enter a video mode or \"scan\" to scan for additional modes: ";

class VideoTest : public SetupTest {
protected:
    FakeVideo vga;
    std::deque<uint16_t> typed;  // keys the user types once the menu waits
    bool waiting = false;
    unsigned rtc_reads = 0;

    void SetUp() override
    {
        SetupTest::SetUp();
        setup_heap = {SETUP_END, 0xFBF0};
        m().bios[0x16] = [this](bios_regs& r) {
            if (r.ah == 0x01) {
                bool key = waiting && !typed.empty();
                r.eflags = key ? r.eflags & ~EFLAGS_ZF : r.eflags | EFLAGS_ZF;
                if (key)
                    r.ax = typed.front();
            } else if (r.ah == 0x00) {
                if (typed.empty()) {
                    ADD_FAILURE() << "the setup program waits for a key nobody types";
                    r.ax = 0x1C0D;
                    return;
                }
                r.ax = typed.front();
                typed.pop_front();
            }
        };
        // The clock's seconds change every third read.
        m().bios[0x1A] = [this](bios_regs& r) {
            if (r.ah == 0x02) {
                waiting = true;
                r.dh = static_cast<uint8_t>(rtc_reads++ / 3);
            }
        };
    }

    void type(const std::string& keys)
    {
        for (char c : keys)
            typed.push_back(static_cast<uint8_t>(c));
    }

    bool installed = false;

    // Sets mode 3; tests that prepare the screen install first.
    void install()
    {
        vga.install();
        installed = true;
    }

    void run(uint16_t vid_mode)
    {
        if (!installed)
            install();
        setup_boot_params.hdr.vid_mode = vid_mode;
        video_setup();
    }

    const screen_info& si() { return setup_boot_params.screen_info; }
};

TEST_F(VideoTest, NormalModeOnAVgaKeepsTheScreen)
{
    install();
    vga.put_text(0, 0x1F41);
    vga.put_text(80 * 24 + 79, 0x1F5A);
    vga.cursor_x = 3, vga.cursor_y = 9;
    run(0xFFFF);
    EXPECT_EQ(vga.mode_sets, std::vector<uint8_t>{3});
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0xFFFF);
    EXPECT_EQ(vga.text(0), 0x1F41);  // the copy is put back
    EXPECT_EQ(vga.text(80 * 24 + 79), 0x1F5A);
    EXPECT_EQ(si().orig_x, 3);
    EXPECT_EQ(si().orig_y, 9);
    EXPECT_EQ(si().orig_video_mode, 3);
    EXPECT_EQ(si().orig_video_cols, 80);
    EXPECT_EQ(si().orig_video_lines, 25);
    EXPECT_EQ(si().orig_video_points, 16);
    EXPECT_EQ(si().orig_video_isVGA, VIDEO_TYPE_VGA_TEXT);
    EXPECT_EQ(si().orig_video_ega_bx, 0x0003);
    EXPECT_EQ(si().flags & VIDEO_FLAGS_NOCURSOR, 0);
    // VBE 3.0 with EDID: the monitor's block.
    EXPECT_EQ(setup_boot_params.edid_info[0], 0);
    EXPECT_EQ(setup_boot_params.edid_info[127], 127);
}

TEST_F(VideoTest, CurrentModeSetsNothing)
{
    vga.cursor_start = 0x20;  // the cursor is off
    run(0x0F04);
    EXPECT_TRUE(vga.mode_sets.empty());
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
    EXPECT_EQ(si().flags & VIDEO_FLAGS_NOCURSOR, VIDEO_FLAGS_NOCURSOR);
    EXPECT_EQ(video_cards[0].nmodes, 7);  // the cards were still probed
    EXPECT_GT(video_cards[1].nmodes, 0);
}

TEST_F(VideoTest, VgaTextModes)
{
    const struct {
        uint16_t mode;
        uint8_t lines;
        uint8_t points;
    } cases[] = {
        {0x0F00, 25, 16}, {0xFFFE, 50, 8}, {0x0F01, 50, 8}, {0x0F02, 43, 8}, {0x0F03, 28, 14},
        {0x3250, 50, 8},  // (rows << 8) + columns
        {0x0001, 50, 8},  // menu position 1
        {0x0F05, 30, 16}, {0x0F06, 34, 14}, {0x0F07, 60, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode);
        fake::reset();
        SetUp();
        vga = FakeVideo{};
        installed = false;
        run(c.mode);
        // 350 scan lines take effect with a second mode set.
        EXPECT_EQ(vga.mode_sets, (c.mode == 0x0F02 ? std::vector<uint8_t>{3, 3} : std::vector<uint8_t>{3}));
        EXPECT_EQ(si().orig_video_cols, 80);
        EXPECT_EQ(si().orig_video_lines, c.lines);
        EXPECT_EQ(si().orig_video_points, c.points);
        EXPECT_EQ(setup_boot_params.hdr.vid_mode, c.mode);
    }
}

TEST_F(VideoTest, FourHundredEightyScanLines)
{
    run(0x0F05);
    const std::vector<std::pair<uint8_t, uint8_t>> want = {
        {0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA}, {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04},
        {0x07, 0x3E}, {0x12, 0xDF},  // vertical end for 480 lines
    };
    EXPECT_EQ(vga.crtc_writes, want);
    bool misc = false;
    for (const auto& a : m().ports)
        misc |= a.write && a.port == 0x3C2 && a.value == ((0x67 & 0x0D) | 0xE2);
    EXPECT_TRUE(misc);
}

TEST_F(VideoTest, VerticalEndRecomputedForBit15)
{
    vga.crtc[0x11] = 0x8E;
    vga.crtc[0x07] = 0xFF;
    run(0x8F01);  // 80x50 with an 8-pixel font: end 399
    const std::vector<std::pair<uint8_t, uint8_t>> want = {{0x11, 0x0E}, {0x12, 0x8F}, {0x07, 0xBF}};
    EXPECT_EQ(vga.crtc_writes, want);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x8F01);
}

TEST_F(VideoTest, Adapters)
{
    const struct {
        FakeVideo::Adapter adapter;
        const char* name;
        int modes;
        uint8_t is_vga, lines;
    } cases[] = {
        {FakeVideo::Adapter::cga, "CGA/MDA/HGC", 1, 0, 25},
        {FakeVideo::Adapter::ega, "EGA", 2, 0, 43},
        {FakeVideo::Adapter::vga, "VGA", 7, 1, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        SetUp();
        vga = FakeVideo{};
        installed = false;
        vga.adapter = c.adapter;
        vga.vesa = false;
        run(0xFFFE);  // the second mode where there is one
        EXPECT_STREQ(video_cards[0].name, c.name);
        EXPECT_EQ(video_cards[0].nmodes, c.modes);
        EXPECT_EQ(si().orig_video_isVGA, c.is_vga);
        if (c.modes > 1)
            EXPECT_EQ(si().orig_video_lines, c.lines);
        // Without VBE 2.0 there is no EDID: the block stays filled with 0x13.
        EXPECT_EQ(setup_boot_params.edid_info[0], 0x13);
        EXPECT_EQ(setup_boot_params.edid_info[127], 0x13);
    }
}

TEST_F(VideoTest, VesaGraphicsMode)
{
    run(0x0317);
    EXPECT_EQ(vga.vesa_sets, std::vector<uint16_t>{0x4117});
    EXPECT_EQ(si().orig_video_isVGA, VIDEO_TYPE_VLFB);
    EXPECT_EQ(si().lfb_width, 1024);
    EXPECT_EQ(si().lfb_height, 768);
    EXPECT_EQ(si().lfb_depth, 16);
    EXPECT_EQ(si().lfb_linelength, 2048);
    EXPECT_EQ(si().lfb_base, 0xFD000000u);
    EXPECT_EQ(si().lfb_size, 256u);
    EXPECT_EQ(si().pages, 3);
    EXPECT_EQ(si().vesa_attributes, 0x9B);
    EXPECT_EQ(si().red_size, 5);
    EXPECT_EQ(si().red_pos, 11);
    EXPECT_EQ(si().green_size, 6);
    EXPECT_EQ(si().green_pos, 5);
    EXPECT_EQ(si().blue_size, 5);
    EXPECT_EQ(si().blue_pos, 0);
    EXPECT_EQ(si().vesapm_seg, 0xC000);
    EXPECT_EQ(si().vesapm_off, 0x4321);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0317);
    // Not restored, and the text fields are not stored again after the switch.
    size_t cursor_reads = 0;
    for (const auto& [n, r] : m().bios_calls)
        cursor_reads += n == 0x10 && r.ah == 0x03;
    EXPECT_EQ(cursor_reads, 1u);
    EXPECT_EQ(vga.text(0), 0x0720);
}

TEST_F(VideoTest, PaletteModesTakeTheDacWidth)
{
    run(0x0301);  // 640x480x8
    for (uint8_t v : {si().red_size, si().green_size, si().blue_size, si().rsvd_size})
        EXPECT_EQ(v, 6);
    for (uint8_t v : {si().red_pos, si().green_pos, si().blue_pos, si().rsvd_pos})
        EXPECT_EQ(v, 0);

    fake::reset();
    SetUp();
    vga = FakeVideo{};
    installed = false;
    vga.vbe_capabilities = 1;  // a switchable DAC answers 8 bits
    vga.pm_interface = false;
    run(0x0301);
    for (uint8_t v : {si().red_size, si().green_size, si().blue_size, si().rsvd_size})
        EXPECT_EQ(v, 8);
    EXPECT_EQ(si().vesapm_seg, 0);
}

TEST_F(VideoTest, VesaTextMode)
{
    run(0x0308);
    EXPECT_EQ(vga.vesa_sets, std::vector<uint16_t>{0x0108});
    EXPECT_EQ(si().orig_video_isVGA, VIDEO_TYPE_VGA_TEXT);
    EXPECT_EQ(si().orig_video_cols, 80);
    EXPECT_EQ(si().orig_video_lines, 60);
}

TEST_F(VideoTest, ModeListsFromTheVesaBios)
{
    run(0x0F04);
    const video_card& vesa = video_cards[1];
    ASSERT_EQ(vesa.nmodes, 5);
    const uint16_t want[][4] = {
        {0x301, 640, 480, 8}, {0x311, 640, 480, 16}, {0x317, 1024, 768, 16}, {0x318, 1024, 768, 24}, {0x308, 80, 60, 0}};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(vesa.modes[i].mode, want[i][0]);
        EXPECT_EQ(vesa.modes[i].x, want[i][1]);
        EXPECT_EQ(vesa.modes[i].y, want[i][2]);
        EXPECT_EQ(vesa.modes[i].depth, want[i][3]);
    }
    // The list sits in the heap, behind the screen copy.
    EXPECT_EQ(rm::offset_of(vesa.modes), SETUP_END + 80 * 25 * 2);
}

// A mode list without its 0xFFFF ends with its segment instead of wrapping around it.
TEST_F(VideoTest, UnterminatedModeListEndsWithItsSegment)
{
    vga.list_terminated = false;
    run(0x0F04);
    EXPECT_EQ(video_cards[1].nmodes, 5);
    size_t mode_queries = 0;
    for (const auto& [n, r] : m().bios_calls)
        mode_queries += n == 0x10 && r.ax == 0x4F01;
    EXPECT_EQ(mode_queries, (0x10000u - 0x100) / 2 - 1);  // every word up to the last whole one, 0x1FF and below
}

TEST_F(VideoTest, TooLittleHeap)
{
    setup_heap.end = SETUP_END + 100;  // neither the screen copy nor more than 12 records
    install();
    vga.put_text(0, 0x1F41);
    run(0xFFFF);
    EXPECT_EQ(video.saved_screen.cells, nullptr);
    EXPECT_EQ(vga.text(0), 0x0720);  // nothing to put back
    EXPECT_EQ(video_cards[1].nmodes, 5);

    fake::reset();
    SetUp();
    vga = FakeVideo{};
    installed = false;
    setup_heap.end = SETUP_END + 20;
    run(0x0F04);
    EXPECT_EQ(video_cards[1].nmodes, 2);

    fake::reset();
    SetUp();
    vga = FakeVideo{};
    installed = false;
    setup_heap.end = 0;
    run(0x0F04);
    EXPECT_EQ(video_cards[1].nmodes, 0);
}

TEST_F(VideoTest, BiosModeFromTheExtraRange)
{
    vga.extra_modes[0x23] = {132, 25};
    run(0x0123);
    EXPECT_EQ(vga.mode_sets, std::vector<uint8_t>{0x23});
    EXPECT_EQ(si().orig_video_cols, 132);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0123);
}

// A smaller mode gets the top-left part of the old screen and the old cursor
// moved inside it.
TEST_F(VideoTest, SmallerModeKeepsTheScreenCornerAndTheCursorInside)
{
    install();
    vga.extra_modes[0x24] = {40, 20};
    vga.put_text(0, 0x1F41);
    vga.put_text(80 * 19 + 39, 0x1F42);  // the new screen's last cell
    vga.put_text(80 * 19 + 40, 0x1F43);  // beyond its columns
    vga.cursor_x = 70, vga.cursor_y = 22;
    run(0x0124);
    EXPECT_EQ(vga.mode_sets, std::vector<uint8_t>{0x24});
    EXPECT_EQ(vga.text(0), 0x1F41);
    EXPECT_EQ(vga.text(40 * 19 + 39), 0x1F42);
    EXPECT_EQ(si().orig_video_cols, 40);
    EXPECT_EQ(si().orig_video_lines, 20);
    EXPECT_EQ(si().orig_x, 39);
    EXPECT_EQ(si().orig_y, 19);
}

TEST_F(VideoTest, BiosModeThatDoesNotTakeRestoresThePrevious)
{
    vga.mode = 7;
    typed.clear();
    run(0x0150);  // mode 0x50 does not exist: the BIOS keeps 7, nothing else is set
    EXPECT_EQ(vga.mode_sets, (std::vector<uint8_t>{0x50}));
    EXPECT_NE(m().screen.find("Undefined video mode number: 150\r\n"), std::string::npos);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);  // the menu timed out
}

TEST_F(VideoTest, AskWithoutAKeyKeepsTheMode)
{
    run(0xFFFD);
    EXPECT_EQ(m().screen, PROMPT);
    EXPECT_TRUE(vga.mode_sets.empty());
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
    EXPECT_EQ(rtc_reads, 1u + 30u * 3u);
}

TEST_F(VideoTest, MenuListsTheModesAndTakesATypedPosition)
{
    vga.vesa = false;
    type("x\r1\r");  // another key first: a bell, then the list
    run(0xFFFD);
    std::string want = std::string(PROMPT) + "\a" + "Mode: Resolution:  Type: \r\n" +
                       "0 F00   80x25      VGA   \r\n"
                       "1 F01   80x50      VGA   \r\n"
                       "2 F02   80x43      VGA   \r\n"
                       "3 F03   80x28      VGA   \r\n"
                       "4 F05   80x30      VGA   \r\n"
                       "5 F06   80x34      VGA   \r\n"
                       "6 F07   80x60      VGA   \r\n" +
                       ENTER_MODE + "1\r\n";
    EXPECT_EQ(m().screen, want);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 1);
    EXPECT_EQ(si().orig_video_lines, 50);
}

TEST_F(VideoTest, MenuEditingAndSpace)
{
    // Backspace past the start does nothing, a fifth character is not taken,
    // other keys are ignored and letters count on beyond f: "014g" is 1 * 256 + 4 * 16 + 16 = 0x150.
    type("\rab\b\b\b0-14gx\r");
    vga.vesa = false;
    vga.extra_modes[0x50] = {80, 25};
    run(0xFFFD);
    EXPECT_NE(m().screen.find(std::string(ENTER_MODE) + "ab\b \b\b \b014g\r\n"), std::string::npos) << m().screen;
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0150) << m().screen;

    fake::reset();
    SetUp();
    vga = FakeVideo{};
    installed = false;
    type(" ");
    run(0xFFFD);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
    EXPECT_EQ(m().screen, PROMPT);
}

TEST_F(VideoTest, ScanAddsTheBiosModesOnce)
{
    vga.vesa = false;
    vga.extra_modes[0x54] = {132, 43};
    vga.extra_modes[0x55] = {132, 25};
    type("\rscan\rscan\r7\r");
    run(0xFFFD);
    EXPECT_EQ(video_cards[2].nmodes, 2);
    EXPECT_EQ(video_cards[2].modes[0].mode, 0x154);
    EXPECT_EQ(video_cards[2].modes[0].x, 132);
    EXPECT_EQ(video_cards[2].modes[0].y, 43);
    // Every BIOS mode from 0x14 to 0x7F was tried once, then mode 3 came back
    // (a mode that does not take leaves the BIOS in the previous one); then the choice.
    std::vector<uint8_t> want;
    for (uint8_t n = 0x14; n <= 0x7F; n++) {
        want.push_back(n);
        if (n == 0x56)
            want.push_back(3);
    }
    want.push_back(3);
    want.push_back(0x54);
    EXPECT_EQ(vga.mode_sets, want);
    EXPECT_NE(m().screen.find("6 F07   80x60      VGA   \r\n7 154  132x43      BIOS  \r\n8 155  132x25      BIOS  \r\n" +
                              std::string(ENTER_MODE) + "scan\r\n"),
              std::string::npos) << m().screen;
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 7);
    EXPECT_EQ(si().orig_video_cols, 132);
    EXPECT_EQ(si().orig_video_lines, 43);
}

TEST_F(VideoTest, ManyModesMakeThreeColumns)
{
    std::vector<FakeVesaMode> modes;
    for (uint16_t i = 0; i < 14; i++)
        modes.push_back({static_cast<uint16_t>(0x120 + i), 0x9B, static_cast<uint16_t>(640 + 8 * i), 480, 32, 6, 1, {}});
    vga.vesa_modes = modes;  // 7 VGA + 14 VESA records
    type("\r\r");
    run(0xFFFD);
    std::string header = "Mode: Resolution:  Type: ";
    EXPECT_NE(m().screen.find(header + header + header + "\r\n"), std::string::npos);
    EXPECT_NE(m().screen.find("0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"),
              std::string::npos);
    // Keys run 0-9, a-z: the 21st record is 'k'; the last line is closed.
    EXPECT_NE(m().screen.find("k 32D  744x480x32  VESA  \r\n"), std::string::npos) << m().screen;
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 0x0F04);
}

}  // namespace
