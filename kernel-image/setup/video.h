#pragma once
// Video mode selection: the mode the setup header's vid_mode asks for (or
// the one picked in the menu), set through one of three cards, and the
// screen it leaves described in screen_info and edid_info.
#include <stdint.h>

// vid_mode values.
inline constexpr uint16_t VIDEO_NORMAL = 0xFFFF;       // taken as 0x0F00
inline constexpr uint16_t VIDEO_EXTENDED = 0xFFFE;     // taken as 0x0F01
inline constexpr uint16_t VIDEO_ASK = 0xFFFD;          // the menu
inline constexpr uint16_t VIDEO_CURRENT = 0x0F04;      // keep the mode as it is
inline constexpr uint16_t VIDEO_FIRST_VGA = 0x0F00;
inline constexpr uint16_t VIDEO_FIRST_BIOS = 0x0100;   // + BIOS mode number
inline constexpr uint16_t VIDEO_FIRST_VESA = 0x0200;   // + VESA mode number
inline constexpr uint16_t VIDEO_RECALC = 0x8000;       // recompute the vertical display end

// The BIOS data area's screen fields (segment 0).
inline constexpr uint16_t BDA_COLUMNS = 0x44A, BDA_ROWS_LESS_ONE = 0x484, BDA_FONT_HEIGHT = 0x485;

struct video_mode_record {
    uint16_t mode;
    uint16_t x, y;   // columns and rows, or pixels
    uint16_t depth;  // bits per pixel, 0 for text
};
static_assert(sizeof(video_mode_record) == 8);

// Shown in the menu and counted for menu positions.
inline bool video_mode_listed(const video_mode_record& m)
{
    return m.x && m.y;
}

struct video_card {
    const char* name;
    int (*set_mode)(const video_mode_record* mode);
    int (*probe)();
    const video_mode_record* modes;
    int nmodes;
    uint8_t unsafe;  // probed only on "scan"
    uint16_t xmode_first, xmode_n;  // mode numbers taken without a record
};

inline constexpr unsigned VIDEO_CARDS = 3;
extern video_card video_cards[VIDEO_CARDS];  // VGA, VESA, BIOS

enum : uint8_t { ADAPTER_CGA = 0, ADAPTER_EGA = 1, ADAPTER_VGA = 2 };

struct saved_screen_state {
    int cols, rows, x, y;
    uint16_t* cells;  // in the heap, or none
};

struct video_state {
    uint8_t adapter_kind;
    uint16_t text_segment;
    bool graphics_active;
    bool restore_needed;
    uint16_t forced_cols, forced_rows;  // 0: the BIOS data area knows
    saved_screen_state saved_screen;
    bool probed[2];  // per unsafe value
};
extern video_state video;

void video_setup();
int video_mode_apply(uint16_t mode);
void probe_cards(uint8_t unsafe);
uint16_t video_menu();
// A key within 30 changes of the clock's seconds, or 0.
uint16_t key_wait_timeout();

void screen_params_store();
void vertical_end_recalc();

// The cards' routines.
int vga_probe();
int vga_set_mode(const video_mode_record* mode);
int vesa_probe();
int vesa_set_mode(const video_mode_record* mode);
void vesa_edid_store();
int bios_probe();
int bios_set_mode(const video_mode_record* mode);
int bios_mode_try(uint8_t mode);

// VGA registers: the CRT controller at 0x3D4 (colour) or 0x3B4 (mono).
uint16_t crtc_port();
uint8_t vga_reg_read(uint16_t port, uint8_t index);
void vga_reg_write(uint16_t port, uint8_t index, uint8_t value);

// INT 10h with AX (and BX, CX) set; the registers as the BIOS left them in *out when given.
void video_bios(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, struct bios_regs* out = nullptr);
