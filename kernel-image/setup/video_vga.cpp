// The VGA card: CGA/MDA/HGC, EGA and VGA text modes set through the BIOS and
// the VGA registers.
#include "bios_regs.h"
#include "port_io.h"
#include "setup_state.h"
#include "video.h"

namespace {

const video_mode_record vga_modes[] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};
const video_mode_record ega_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};

constexpr uint16_t MISC_OUTPUT_READ = 0x3CC, MISC_OUTPUT_WRITE = 0x3C2;

// With 8-line characters, 400 scan lines give 50 rows, 350 give 43 and 480 give 60.
void font_8x8()
{
    video_bios(0x1112);
    video_bios(0x1200, 0x20);
    // Turns cursor emulation off, so that the BIOS uses the cursor lines set next as they are
    // given.
    video_bios(0x1201, 0x34);
    video_bios(0x0100, 0, 0x0607);  // cursor on lines 6 to 7
}

void font_8x14()
{
    video_bios(0x1111);
    video_bios(0x1201, 0x34);
    video_bios(0x0100, 0, 0x0B0C);
}

void scan_lines_480()
{
    static const uint8_t crtc_480[][2] = {
        {0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA}, {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04},
    };
    // Register 0x11 has to come first in the table: its bit 7 write-protects registers 0 to 7, and
    // 0x0C clears it before 0x06 and 0x07 are written.
    uint16_t crtc = crtc_port();
    for (const auto& w : crtc_480)
        vga_reg_write(crtc, w[0], w[1]);
    // Keeps the address and clock select bits (0x0D) and sets both sync polarity bits, which tell
    // the monitor of 480 lines.
    outb(static_cast<uint8_t>((inb(MISC_OUTPUT_READ) & 0x0D) | 0xE2), MISC_OUTPUT_WRITE);
}

// Stores the last visible line, whose bits 8 and 9 go into bits 1 and 6 of the overflow register
// 0x07. For 480 lines the end is 479 = 0x1DF: 0x12 gets 0xDF and 0x07 gets 0x3C | 0x02 = 0x3E.
void vertical_end(uint16_t lines)
{
    uint16_t end = static_cast<uint16_t>(lines - 1);
    uint16_t crtc = crtc_port();
    vga_reg_write(crtc, 0x07, static_cast<uint8_t>(0x3C | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)));
    vga_reg_write(crtc, 0x12, static_cast<uint8_t>(end));
}

}  // namespace

uint16_t crtc_port()
{
    return (inb(MISC_OUTPUT_READ) & 1) ? 0x3D4 : 0x3B4;
}

uint8_t vga_reg_read(uint16_t port, uint8_t index)
{
    outb(index, port);
    return inb(static_cast<uint16_t>(port + 1));
}

void vga_reg_write(uint16_t port, uint8_t index, uint8_t value)
{
    // A word write puts the index into the port and the value into the port after it.
    outw(static_cast<uint16_t>(value << 8 | index), port);
}

int vga_probe()
{
    static const char* const names[] = {"CGA/MDA/HGC", "EGA", "VGA"};
    static const video_mode_record* const lists[] = {vga_modes, ega_modes, vga_modes};
    static const uint8_t counts[] = {1, 2, 7};

    bios_regs r;
    video_bios(0x1200, 0x10, 0, &r);
    setup_boot_params.screen_info.orig_video_ega_bx = r.bx;
    // BL comes back unchanged from a BIOS that does not know this EGA call.
    if (r.bl == 0x10) {
        video.adapter_kind = ADAPTER_CGA;
    } else {
        video_bios(0x1A00, 0, 0, &r);
        if (r.al == 0x1A) {
            video.adapter_kind = ADAPTER_VGA;
            setup_boot_params.screen_info.orig_video_isVGA = VIDEO_TYPE_VGA_TEXT;
        } else {
            video.adapter_kind = ADAPTER_EGA;
        }
    }
    video_card& card = video_cards[0];
    // The adapter kind indexes all three tables, so their order must follow the ADAPTER_ values.
    card.name = names[video.adapter_kind];
    card.modes = lists[video.adapter_kind];
    return counts[video.adapter_kind];
}

int vga_set_mode(const video_mode_record* mode)
{
    bios_regs r;
    video_bios(0x0F00, 0, 0, &r);
    // Monochrome mode 7 is kept; otherwise colour mode 3 gives the 80x25 start that the cases
    // below alter.
    video_bios((r.al & 0x7F) == 7 ? 0x0007 : 0x0003);
    video.restore_needed = true;
    video.forced_cols = mode->x;
    video.forced_rows = mode->y;
    switch (mode->mode) {
    case 0x0F01:
        font_8x8();
        break;
    case 0x0F02:
        video_bios(0x1201, 0x30);  // 350 scan lines
        // The scan line choice takes effect only at the next mode set, so mode 3 is set again.
        video_bios(0x0003);
        font_8x8();
        break;
    case 0x0F03:
        font_8x14();
        break;
    case 0x0F05:
        scan_lines_480();
        vertical_end(480);
        break;
    case 0x0F06:
        scan_lines_480();
        font_8x14();
        // 34 rows of 14 lines fill 476 lines, so the display ends 4 lines early.
        vertical_end(476);
        break;
    case 0x0F07:
        scan_lines_480();
        font_8x8();
        vertical_end(480);
        break;
    }
    return 0;
}
