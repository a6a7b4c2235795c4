// The VESA card: VBE text modes and linear-frame-buffer graphics modes, and
// the monitor's EDID.
#include "bios_regs.h"
#include "heap.h"
#include "machine.h"
#include "setup_state.h"
#include "vbe.h"
#include "video.h"

namespace {

// Filled by vesa_probe and read again by store_graphics_mode and vesa_edid_store, so the probe has
// to run before them.
vbe_controller_info vesa_controller;
// Shared by all mode queries: it describes only the mode that read_mode_info asked for last.
vbe_mode_info vesa_mode;

constexpr uint8_t MEMORY_MODEL_PACKED = 4;  // with AND NOT 2: packed pixel (4) or direct colour (6)
constexpr uint8_t DEFAULT_DAC_BITS = 6;

// INT 10h AX=4F01h into vesa_mode; true on success.
bool read_mode_info(uint16_t mode)
{
    // Cleared so that a field the BIOS leaves unwritten reads as zero instead of keeping the
    // previous mode's value.
    __builtin_memset(&vesa_mode, 0, sizeof vesa_mode);
    bios_regs r;
    regs_init(&r);
    r.ax = 0x4F01;
    r.cx = mode;
    r.di = rm::offset_of(&vesa_mode);
    bios_int_call(0x10, &r, &r);
    return r.ax == VBE_OK;
}

bool is_text(uint16_t attributes)
{
    return (attributes & VBE_TEXT_MASK) == VBE_TEXT;
}

bool is_lfb(uint16_t attributes)
{
    return (attributes & VBE_LFB_MASK) == VBE_LFB;
}

// Copies from vesa_mode, so no other read_mode_info may come between setting the mode and this
// call.
void store_graphics_mode()
{
    screen_info& si = setup_boot_params.screen_info;
    si.orig_video_isVGA = VIDEO_TYPE_VLFB;
    si.vesa_attributes = vesa_mode.attributes;
    si.lfb_linelength = vesa_mode.bytes_per_scan_line;
    si.lfb_width = vesa_mode.x_resolution;
    si.lfb_height = vesa_mode.y_resolution;
    si.lfb_depth = vesa_mode.bits_per_pixel;
    si.pages = vesa_mode.image_pages;
    si.lfb_base = vesa_mode.phys_base;
    // One copy fills the size and position fields from red_size onwards, which must therefore lie
    // in the same order as the bytes of vesa_mode.colour.
    __builtin_memcpy(&si.red_size, vesa_mode.colour, sizeof vesa_mode.colour);
    si.lfb_size = vesa_controller.total_memory;

    if (vesa_mode.bits_per_pixel <= 8) {
        // A palette mode: every colour as wide as the DAC.
        uint8_t dac = DEFAULT_DAC_BITS;
        // Capability bit 0 says that the DAC width can be switched. BH = 8 asks for 8 bits, and
        // the BIOS answers in BH with the width it really set; on failure 6 bits stand.
        if (vesa_controller.capabilities & 1) {
            bios_regs r;
            video_bios(0x4F08, 0x0800, 0, &r);
            if (r.ax == VBE_OK)
                dac = r.bh;
        }
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = dac;
        si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
    }

    bios_regs r;
    video_bios(0x4F0A, 0, 0, &r);
    if (r.ax == VBE_OK) {
        si.vesapm_seg = r.es;
        si.vesapm_off = r.di;
    }
}

}  // namespace

int vesa_probe()
{
    // The records taken from the heap below form one array that starts here, so nothing else may
    // be taken from the heap until the loop ends.
    heap_align(2);
    auto* modes = static_cast<video_mode_record*>(rm::at_offset(setup_heap.next));
    video_cards[1].modes = modes;

    bios_regs r;
    regs_init(&r);
    r.ax = 0x4F00;
    r.di = rm::offset_of(&vesa_controller);
    bios_int_call(0x10, &r, &r);
    if (r.ax != VBE_OK || __builtin_memcmp(vesa_controller.signature, "VESA", 4) != 0 ||
        vesa_controller.version <= 0x0101)
        return 0;

    int count = 0;
    uint16_t seg = vesa_controller.mode_list_seg;
    // The list ends with 0xFFFF; the end of its segment ends it too.
    for (uint32_t off = vesa_controller.mode_list_off; off + 2 <= 0x10000; off += 2) {
        uint16_t n = rm::far_read16(seg, static_cast<uint16_t>(off));
        // A full heap also ends the scan, keeping the modes found so far.
        if (n == 0xFFFF || heap_free() < sizeof(video_mode_record))
            break;
        if (n > 0x1FF || !read_mode_info(n))
            continue;
        uint16_t a = vesa_mode.attributes;
        uint16_t depth;
        if (is_text(a))
            depth = 0;
        else if (is_lfb(a) && (vesa_mode.memory_model & ~2) == MEMORY_MODEL_PACKED && vesa_mode.planes == 1)
            depth = vesa_mode.bits_per_pixel;
        else
            continue;
        auto* rec = static_cast<video_mode_record*>(heap_take(sizeof(video_mode_record)));
        *rec = {static_cast<uint16_t>(n + VIDEO_FIRST_VESA), vesa_mode.x_resolution, vesa_mode.y_resolution, depth};
        count++;
    }
    return count;
}

int vesa_set_mode(const video_mode_record* mode)
{
    // Undoes the offset that vesa_probe added to the BIOS mode number.
    uint16_t n = static_cast<uint16_t>(mode->mode - VIDEO_FIRST_VESA);
    // Asked again because vesa_mode still describes whichever mode was queried last.
    if (!read_mode_info(n))
        return -1;
    uint16_t a = vesa_mode.attributes;
    bool graphics;
    if (is_text(a))
        graphics = false;
    else if (is_lfb(a))
        graphics = true;
    else
        return -1;
    bios_regs r;
    video_bios(0x4F02, graphics ? static_cast<uint16_t>(n | VBE_MODE_USE_LINEAR) : n, 0, &r);
    if (r.ax != VBE_OK)
        return -1;
    // Changed only once the BIOS has accepted the mode, so a failed attempt leaves the video state
    // as it was.
    video.graphics_active = graphics;
    if (!graphics) {
        video.forced_cols = mode->x;
        video.forced_rows = mode->y;
        video.restore_needed = true;
        return 0;
    }
    store_graphics_mode();
    return 0;
}

void vesa_edid_store()
{
    uint8_t* edid = setup_boot_params.edid_info;
    // The filler stays in place when the BIOS is too old or reports no support for reading the
    // EDID.
    __builtin_memset(edid, 0x13, sizeof setup_boot_params.edid_info);
    if (vesa_controller.version < 0x0200)
        return;
    bios_regs r;
    regs_init(&r);
    r.ax = 0x4F15;
    r.es = 0;
    bios_int_call(0x10, &r, &r);
    if (r.ax != VBE_OK)
        return;
    // The first call only asks whether the service exists. The registers are set up afresh because
    // that call overwrote them; BL = 1 then reads the EDID block itself.
    regs_init(&r);
    r.ax = 0x4F15;
    r.bl = 1;
    r.di = rm::offset_of(edid);
    bios_int_call(0x10, &r, nullptr);
}
