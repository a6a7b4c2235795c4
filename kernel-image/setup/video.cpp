/*
 * Picks and sets the video mode, then describes the resulting screen in screen_info. video_setup
 * saves the text screen, has the cards probe for their modes, and applies the requested mode,
 * going to the menu until one succeeds. It then reads the screen's size again and, if a mode
 * change asked for it, puts the saved text back. The saved cells come from the setup heap, and the
 * video structure carries the state between these steps.
 */
#include "video.h"

#include "bios_regs.h"
#include "format.h"
#include "heap.h"
#include "machine.h"
#include "setup_state.h"

video_state video;

// The order counts: menu positions run through the cards in this order, and bios_probe fills the
// entry at index 2.
video_card video_cards[VIDEO_CARDS] = {
    {"VGA", vga_set_mode, vga_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_set_mode, vesa_probe, nullptr, 0, 0, VIDEO_FIRST_VESA, 0x200},
    {"BIOS", bios_set_mode, bios_probe, nullptr, 0, 1, VIDEO_FIRST_BIOS, 0x80},
};

namespace {

constexpr uint16_t BLANK_CELL = 0x0720;
constexpr uint16_t SCREEN_SAVE_SLACK = 512;

screen_info& screen()
{
    return setup_boot_params.screen_info;
}

void read_cursor()
{
    bios_regs r;
    regs_init(&r);
    r.ah = 0x03;
    bios_int_call(0x10, &r, &r);
    screen().orig_x = r.dl;
    screen().orig_y = r.dh;
    // The cursor is hidden by bit 5 of its start line, or by an end line above the start: 6 to 7
    // shows, 7 to 6 does not.
    bool hidden = (r.ch & 0x20) || (r.cl & 0x1F) < (r.ch & 0x1F);
    screen().flags = static_cast<uint8_t>((screen().flags & ~VIDEO_FLAGS_NOCURSOR) | (hidden ? VIDEO_FLAGS_NOCURSOR : 0));
}

void screen_save()
{
    saved_screen_state& s = video.saved_screen;
    s.cols = screen().orig_video_cols;
    s.rows = screen().orig_video_lines;
    s.x = screen().orig_x;
    s.y = screen().orig_y;
    uint32_t cells = uint32_t(s.cols) * uint32_t(s.rows);
    // An 80 by 25 screen has 2000 cells and needs 4000 bytes plus the slack. With less room cells
    // is not set here, and screen_restore does nothing while it is null.
    if (heap_free() < cells * 2 + SCREEN_SAVE_SLACK)
        return;
    heap_align(2);
    s.cells = static_cast<uint16_t*>(heap_take(static_cast<uint16_t>(cells * 2)));
    for (uint32_t i = 0; i < cells; i++)
        s.cells[i] = rm::far_read16(video.text_segment, static_cast<uint16_t>(i * 2));
}

void screen_restore()
{
    const saved_screen_state& s = video.saved_screen;
    if (video.graphics_active || !s.cells)
        return;
    int cols = screen().orig_video_cols, rows = screen().orig_video_lines;
    uint16_t at = 0;
    for (int y = 0; y < rows; y++) {
        // Columns taken from the saved row; the rest is blanked. Going from 80 to 132 columns
        // keeps 80 and blanks 52, while going from 132 to 80 cuts each row at 80.
        int kept = y < s.rows ? (s.cols < cols ? s.cols : cols) : 0;
        for (int x = 0; x < cols; x++, at = static_cast<uint16_t>(at + 2))
            rm::far_write16(video.text_segment, at, x < kept ? s.cells[y * s.cols + x] : BLANK_CELL);
    }
    // A smaller screen may no longer hold the old cursor position, so it is pulled back to the
    // last column or row.
    int x = s.x < cols ? s.x : cols - 1;
    int y = s.y < rows ? s.y : rows - 1;
    bios_regs r;
    regs_init(&r);
    r.ah = 0x02;
    r.dh = static_cast<uint8_t>(y);
    r.dl = static_cast<uint8_t>(x);
    bios_int_call(0x10, &r, nullptr);
    read_cursor();
}

}  // namespace

void video_bios(uint16_t ax, uint16_t bx, uint16_t cx, bios_regs* out)
{
    bios_regs r;
    regs_init(&r);
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    bios_int_call(0x10, &r, out);
}

void screen_params_store()
{
    read_cursor();
    bios_regs r;
    video_bios(0x0F00, 0, 0, &r);
    screen().orig_video_mode = r.al & 0x7F;
    screen().orig_video_page = r.bh;
    video.text_segment = screen().orig_video_mode == 7 ? 0xB000 : 0xB800;

    screen().orig_video_points = rm::far_read16(0, BDA_FONT_HEIGHT);
    uint16_t cols = rm::far_read16(0, BDA_COLUMNS);
    // The row count in the BIOS data area is not used for a CGA, which is taken to have 25 rows.
    uint16_t rows = video.adapter_kind == ADAPTER_CGA ? 25 : rm::far_read8(0, BDA_ROWS_LESS_ONE) + 1;
    if (video.forced_cols)
        cols = video.forced_cols;
    if (video.forced_rows)
        rows = video.forced_rows;
    screen().orig_video_cols = static_cast<uint8_t>(cols);
    screen().orig_video_lines = static_cast<uint8_t>(rows);
}

void vertical_end_recalc()
{
    uint8_t font = rm::far_read8(0, BDA_FONT_HEIGHT);
    uint16_t rows = video.forced_rows ? video.forced_rows : rm::far_read8(0, BDA_ROWS_LESS_ONE) + 1;
    // The last scan line, counted from 0: 25 rows of 16 lines give 399, or 0x18F. Register 0x12
    // gets 0x8F, and bit 8 goes into bit 1 of register 0x07.
    uint16_t end = static_cast<uint16_t>(rows * font - 1);
    uint16_t crtc = crtc_port();
    // Bit 7 of register 0x11 locks registers 0 to 7, so it must be cleared before the overflow
    // register at 0x07 is written.
    vga_reg_write(crtc, 0x11, vga_reg_read(crtc, 0x11) & 0x7F);  // write protection off
    vga_reg_write(crtc, 0x12, static_cast<uint8_t>(end));
    uint8_t overflow = vga_reg_read(crtc, 0x07) & ~0x42;
    overflow |= (end >> 7) & 0x02;  // bit 8
    overflow |= (end >> 3) & 0x40;  // bit 9
    vga_reg_write(crtc, 0x07, overflow);
}

void probe_cards(uint8_t unsafe)
{
    if (video.probed[unsafe])
        return;
    // Each group is probed once, however often it is asked for; unsafe indexes a two-entry array
    // and must be 0 or 1.
    video.probed[unsafe] = true;
    for (video_card& card : video_cards)
        if (card.unsafe == unsafe)
            card.nmodes = card.probe ? card.probe() : 0;
}

// Returns 0 on success, -1 when no card knows the number, or else the error from the card's
// set_mode.
int video_mode_apply(uint16_t mode)
{
    if (mode == VIDEO_CURRENT)
        return 0;
    // These aliases have bit 15 set, so they are replaced before VIDEO_RECALC is tested; otherwise
    // they would be taken for a request to recalculate.
    if (mode == VIDEO_NORMAL)
        mode = VIDEO_FIRST_VGA;
    else if (mode == VIDEO_EXTENDED)
        mode = VIDEO_FIRST_VGA + 1;

    uint16_t m = mode & ~VIDEO_RECALC;
    const video_card* chosen = nullptr;
    const video_mode_record* record = nullptr;
    video_mode_record extra = {m, 0, 0, 0};
    int position = 0;
    for (const video_card& card : video_cards) {
        for (int i = 0; i < card.nmodes && !record; i++) {
            const video_mode_record& r = card.modes[i];
            bool listed = video_mode_listed(r);
            // A number can be a menu position, a mode number or a size with rows in the high byte:
            // 80 by 25 is 0x1950. The first record that fits wins, and unlisted ones take no
            // position.
            if ((listed && m == position) || m == r.mode || m == ((r.y << 8) + r.x)) {
                chosen = &card;
                record = &r;
            }
            position += listed;
        }
    }
    for (unsigned i = 0; i < VIDEO_CARDS && !record; i++) {
        const video_card& card = video_cards[i];
        // Numbers without a record are still passed on if they lie in a card's range, such as
        // 0x200 to 0x3FF for VESA. The card then gets a record with no size.
        if (m >= card.xmode_first && m < card.xmode_first + card.xmode_n) {
            chosen = &card;
            record = &extra;
        }
    }
    if (!record)
        return -1;
    int err = chosen->set_mode(record);
    if (err)
        return err;
    if (mode & VIDEO_RECALC)
        vertical_end_recalc();
    return 0;
}

void video_setup()
{
    uint16_t mode = setup_boot_params.hdr.vid_mode;
    // The heap starts empty here, before the saved screen and the probed mode lists take space
    // from it.
    setup_heap.next = SETUP_END;
    if (!video.graphics_active)
        screen_params_store();
    // Must come before any probing or mode change that could disturb the text, and after the
    // screen's size has been read.
    screen_save();
    probe_cards(0);
    for (;;) {
        if (mode == VIDEO_ASK)
            mode = video_menu();
        if (video_mode_apply(mode) == 0)
            break;
        setup_printf("Undefined video mode number: %x\n", mode);
        mode = VIDEO_ASK;
    }
    // Stores the mode that worked, which may be the menu's choice instead of the loader's.
    setup_boot_params.hdr.vid_mode = mode;
    vesa_edid_store();
    // The new mode may have another size, and screen_restore lays out the saved text by these
    // fields.
    if (!video.graphics_active)
        screen_params_store();
    if (video.restore_needed)
        screen_restore();
}
