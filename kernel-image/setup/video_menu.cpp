// The interactive mode menu of "vga=ask".
#include "bios_regs.h"
#include "console.h"
#include "format.h"
#include "video.h"

namespace {

// The letters count as digits above 15: s is 28, c 12, a 10 and n 23, so ((28 * 16 + 12) * 16 +
// 10) * 16 + 23 = 0x1CCB7. Four real hex digits reach only 0xFFFF and cannot collide with it.
constexpr uint32_t SCAN_VALUE = 0x1CCB7;  // "scan" read as a number
constexpr unsigned KEY_WAIT_CHANGES = 30;
constexpr int WIDE_MENU_MODES = 19;

// INT 16h AH=01h: a key waits (zero flag clear).
bool key_waiting()
{
    bios_regs r;
    regs_init(&r);
    r.ah = 0x01;
    bios_int_call(0x16, &r, &r);
    return !(r.eflags & EFLAGS_ZF);
}

uint16_t key_read()
{
    bios_regs r;
    regs_init(&r);
    bios_int_call(0x16, &r, &r);
    return r.ax;
}

// INT 1Ah returns the seconds in DH as BCD. The one caller only compares two readings for a
// difference, so no conversion is needed.
uint8_t rtc_seconds()
{
    bios_regs r;
    regs_init(&r);
    r.ah = 0x02;
    bios_int_call(0x1A, &r, &r);
    return r.dh;
}

void list_modes()
{
    int total = 0;
    for (const video_card& card : video_cards)
        total += card.nmodes;
    // The total counts unlisted modes too, so it can choose three columns for a shorter list.
    int columns = total > WIDE_MENU_MODES ? 3 : 1;
    for (int i = 0; i < columns; i++)
        setup_puts("Mode: Resolution:  Type: ");
    setup_puts("\n");

    char key = '0';
    int in_line = 0;
    for (const video_card& card : video_cards) {
        for (int i = 0; i < card.nmodes; i++) {
            const video_mode_record& m = card.modes[i];
            if (!video_mode_listed(m))
                continue;
            char resolution[16];
            if (m.depth)
                setup_sprintf(resolution, "%dx%d", m.y, m.depth);
            else
                setup_sprintf(resolution, "%d", m.y);
            // A record without a mode number is shown by its size: 80x25 gives (25 << 8) + 80 =
            // 0x1950.
            unsigned id = m.mode ? m.mode : (m.y << 8) + m.x;
            setup_printf("%c %03X %4dx%-7s %-6s", key, id, m.x, resolution, card.name);
            if (++in_line == columns) {
                setup_puts("\n");
                in_line = 0;
            }
            // Labels run 0 to 9, then a to z, then stay blank. They advance only for listed modes,
            // so label "a", which read_mode_number turns into 10, is the index of the eleventh
            // listed mode.
            key = key == '9' ? 'a' : (key == 'z' || key == ' ') ? ' ' : static_cast<char>(key + 1);
        }
    }
    if (in_line)
        setup_puts("\n");
}

// Up to four digits or letters; "scan" reads as 0x1CCB7.
bool read_mode_number(uint32_t* value)
{
    char typed[4];
    int n = 0;
    for (;;) {
        char c = static_cast<char>(key_read());
        if (c == '\r') {
            setup_puts("\n");
            break;
        }
        if (c == '\b') {
            if (n > 0) {
                n--;
                setup_puts("\b \b");
            }
        } else if (((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && n < 4) {
            typed[n++] = c;
            console_putc(c);
        }
    }
    if (n == 0)
        return false;
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        // Setting bit 5 lowers capital letters and leaves digits alone, since 0x30 to 0x39 already
        // have it.
        char c = static_cast<char>(typed[i] | 0x20);
        v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    *value = v;
    return true;
}

}  // namespace

// Polls the keyboard and the clock in turn and returns 0 on timeout. The first change of second
// may come at once, so 30 changes last between 29 and 30 seconds.
uint16_t key_wait_timeout()
{
    uint8_t seconds = rtc_seconds();
    for (unsigned changes = 0; changes < KEY_WAIT_CHANGES;) {
        if (key_waiting())
            return key_read();
        uint8_t now = rtc_seconds();
        if (now != seconds) {
            seconds = now;
            changes++;
        }
    }
    return 0;
}

uint16_t video_menu()
{
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    // Drops keys typed before the prompt, which would otherwise answer it unseen.
    while (key_waiting())
        key_read();
    for (;;) {
        uint16_t key = key_wait_timeout();
        if (key == 0 || (key & 0xFF) == ' ')
            return VIDEO_CURRENT;
        if ((key & 0xFF) == '\r')
            break;
        console_putc('\a');
    }
    for (;;) {
        list_modes();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        uint32_t value;
        if (!read_mode_number(&value))
            return VIDEO_CURRENT;
        if (value != SCAN_VALUE)
            return static_cast<uint16_t>(value);
        probe_cards(1);
    }
}
