// The BIOS card: plain BIOS mode numbers 0x14 to 0x7F, found by setting
// each in turn (only when the user asks for "scan").
#include "bios_regs.h"
#include "heap.h"
#include "machine.h"
#include "port_io.h"
#include "setup_state.h"
#include "video.h"

namespace {

constexpr uint8_t FIRST_PROBED = 0x14, LAST_PROBED = 0x7F;
constexpr uint16_t ATTRIBUTE_INDEX = 0x3C0, ATTRIBUTE_READ = 0x3C1, GRAPHICS_INDEX = 0x3CE;

bool listed_anywhere(uint16_t mode)
{
    for (const video_card& card : video_cards)
        for (int i = 0; i < card.nmodes; i++)
            if (card.modes[i].mode == mode)
                return true;
    return false;
}

// A text mode: attribute mode control and graphics misc both say
// alphanumeric, and the cursor sits at the start.
bool text_mode_set()
{
    outb(0x10, ATTRIBUTE_INDEX);
    if (inb(ATTRIBUTE_READ) & 1)
        return false;
    if (vga_reg_read(GRAPHICS_INDEX, 0x06) & 1)
        return false;
    return vga_reg_read(crtc_port(), 0x0F) == 0;
}

}  // namespace

int bios_mode_try(uint8_t mode)
{
    video_bios(mode);  // AH = 0: set mode AL
    bios_regs r;
    video_bios(0x0F00, 0, 0, &r);
    video.restore_needed = true;
    uint8_t now = r.al & 0x7F;
    if (now == mode)
        return 0;
    uint8_t before = setup_boot_params.screen_info.orig_video_mode;
    if (now != before)
        video_bios(before);
    return -1;
}

int bios_set_mode(const video_mode_record* mode)
{
    return bios_mode_try(static_cast<uint8_t>(mode->mode));
}

int bios_probe()
{
    if (video.adapter_kind != ADAPTER_EGA && video.adapter_kind != ADAPTER_VGA)
        return 0;
    uint8_t kept = setup_boot_params.screen_info.orig_video_mode;
    heap_align(2);
    video_card& card = video_cards[2];
    card.modes = static_cast<video_mode_record*>(rm::at_offset(setup_heap.next));
    int count = 0;
    for (unsigned n = FIRST_PROBED; n <= LAST_PROBED; n++) {
        if (heap_free() < sizeof(video_mode_record))
            break;
        uint16_t mode = static_cast<uint16_t>(VIDEO_FIRST_BIOS + n);
        if (listed_anywhere(mode) || bios_mode_try(static_cast<uint8_t>(n)) != 0 || !text_mode_set())
            continue;
        auto* rec = static_cast<video_mode_record*>(heap_take(sizeof(video_mode_record)));
        *rec = {mode, rm::far_read16(0, BDA_COLUMNS), static_cast<uint16_t>(rm::far_read8(0, BDA_ROWS_LESS_ONE) + 1), 0};
        count++;
    }
    bios_mode_try(kept);
    return count;
}
