/*
 * Plays a display adapter and its video BIOS on top of the fake machine. install() hooks INT 10h
 * and the port handlers, writes the VESA mode list into the fake ROM segment and sets the first
 * mode, so the adapter's settings belong before it and a machine reset calls for another
 * install(). Mode sets and font loads change the fields here, and bda() copies the resulting text
 * size to the BIOS data area. VESA mode sets are only recorded and leave the text state alone.
 */
#include "fake_video.h"

#include <cstring>

#include "fake_machine.h"

namespace {

constexpr uint32_t TEXT = 0xB8000;
constexpr uint16_t ROM_SEG = 0xC000, MODE_LIST_OFF = 0x0100;
constexpr uint32_t LFB = 0xFD000000;

}  // namespace

// Attribute bit 4 marks a graphics mode and bit 7 a linear frame buffer, so 0x9B has both, 0x1B
// only the first, and 0x0F is text. The colour bytes are pairs of size and position: 5, 11, 6, 5,
// 5, 0 puts red at bit 11, green at 5 and blue at 0.
std::vector<FakeVesaMode> usual_vesa_modes()
{
    return {
        {0x101, 0x9B, 640, 480, 8, 4, 1, {}},
        {0x111, 0x9B, 640, 480, 16, 6, 1, {5, 11, 6, 5, 5, 0, 0, 0}},
        {0x117, 0x9B, 1024, 768, 16, 6, 1, {5, 11, 6, 5, 5, 0, 0, 0}},
        {0x118, 0x9B, 1024, 768, 24, 6, 1, {8, 16, 8, 8, 8, 0, 0, 0}},
        {0x108, 0x0F, 80, 60, 0, 0, 4, {}},
        {0x10D, 0x1B, 320, 200, 15, 6, 1, {}},  // no linear frame buffer: not listed
        {0x240, 0x9B, 800, 600, 32, 6, 1, {}},  // above 0x1FF: skipped
    };
}

void FakeVideo::install()
{
    fake::State& m = fake::state();
    m.bios[0x10] = [this](bios_regs& r) { int10(r); };
    // Bit 0 of attribute register 0x10 and of graphics register 6 tells graphics from text. Modes
    // from 4 up count as graphics, except 7 and the extra modes, which are text.
    m.in = [this](uint16_t port) -> uint8_t {
        switch (port) {
        case 0x3CC: return 0x67;  // colour: CRT controller at 0x3D4
        case 0x3C1: return attr_index == 0x10 ? (mode >= 4 && mode != 7 && !extra_modes.count(mode) ? 1 : 0x0C) : 0;
        case 0x3CF: return gc_index == 0x06 ? (mode >= 4 && mode != 7 && !extra_modes.count(mode) ? 1 : 0x0E) : 0;
        case 0x3D5: return crtc[crtc_index];
        default: return 0xFF;
        }
    };
    m.out = [this](uint16_t port, uint32_t v, int width) {
        if (port == 0x3C0)
            attr_index = static_cast<uint8_t>(v);
        else if (port == 0x3CE)
            gc_index = static_cast<uint8_t>(v);
        else if (port == 0x3D4 && width == 8)
            crtc_index = static_cast<uint8_t>(v);
        else if (port == 0x3D4 && width == 16) {
            // A word write carries the register number in the low byte and the value in the high
            // byte: 0x0C11 stores 0x0C in register 0x11. It does not move crtc_index, so reading
            // the register back needs a byte write of its number first.
            crtc[static_cast<uint8_t>(v)] = static_cast<uint8_t>(v >> 8);
            crtc_writes.emplace_back(static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8));
        }
    };
    // An empty list means that the test has no wishes; a test that wants no VESA at all clears the
    // vesa flag.
    if (vesa_modes.empty())
        vesa_modes = usual_vesa_modes();
    uint16_t off = MODE_LIST_OFF;
    for (const FakeVesaMode& v : vesa_modes) {
        fake::put(ROM_SEG * 16 + off, &v.number, 2);
        off += 2;
    }
    uint16_t end = 0xFFFF;
    // A test can leave the end mark out, to see how the program copes with a list that does not
    // end properly.
    if (list_terminated)
        fake::put(ROM_SEG * 16 + off, &end, 2);
    // Gives the BIOS data area and the screen their starting contents; clearing the record
    // afterwards leaves only mode sets made through INT 10h.
    set_mode(mode);
    mode_sets.clear();
}

void FakeVideo::put_text(unsigned cell, uint16_t value)
{
    fake::put(TEXT + cell * 2, &value, 2);
}

uint16_t FakeVideo::text(unsigned cell) const
{
    uint16_t v;
    std::memcpy(&v, &fake::state().memory[TEXT + cell * 2], 2);
    return v;
}

uint8_t FakeVideo::rows() const
{
    // Whole rows only: 400 / 16 = 25, 400 / 8 = 50, 350 / 8 = 43.
    return static_cast<uint8_t>(scan_lines / font);
}

// Stores the columns, the rows less one and the character height where the BIOS keeps them. An
// extra mode supplies its own columns and rows, whatever the scan lines and font would give.
void FakeVideo::bda()
{
    uint16_t cols = 80;
    uint8_t rows_less_one = static_cast<uint8_t>(rows() - 1);
    auto it = extra_modes.find(mode);
    if (it != extra_modes.end()) {
        cols = it->second.first;
        rows_less_one = static_cast<uint8_t>(it->second.second - 1);
    }
    uint16_t points = font;
    fake::put(0x44A, &cols, 2);
    fake::put(0x484, &rows_less_one, 1);
    fake::put(0x485, &points, 2);
}

// An unknown mode changes nothing, so the program can tell from the current mode that its request
// was refused. It also leaves a pending 350-line choice in place, which a successful set uses up.
void FakeVideo::set_mode(uint8_t m)
{
    bool known = m <= 7 || m == 0x13 || extra_modes.count(m);
    if (!known)
        return;
    mode = m;
    font = 16;
    scan_lines = lines_350_next ? 350 : 400;
    if (lines_350_next)
        font = 14;
    lines_350_next = false;
    cursor_x = cursor_y = 0;
    // 0x0720 is a space in the usual grey on black; 80 * 60 cells cover the largest of the usual
    // text sizes.
    for (unsigned i = 0; i < 80 * 60; i++)
        put_text(i, 0x0720);
    bda();
}

void FakeVideo::int10(bios_regs& r)
{
    switch (r.ah) {
    case 0x00:
        // Bit 7 only asks the BIOS to keep the screen memory, so it is not part of the mode
        // number. The request is recorded even if set_mode refuses it.
        mode_sets.push_back(r.al & 0x7F);
        set_mode(r.al & 0x7F);
        break;
    case 0x01:
        cursor_start = r.ch, cursor_end = r.cl;
        break;
    case 0x02:
        cursor_x = r.dl, cursor_y = r.dh;
        break;
    case 0x03:
        r.dl = cursor_x, r.dh = cursor_y, r.ch = cursor_start, r.cl = cursor_end;
        break;
    case 0x0F:
        // The width in AH is 80 in every mode; the real column count of an extra mode is found in
        // the BIOS data area.
        r.al = mode, r.ah = 80, r.bh = 0;
        break;
    case 0x11:
        if (adapter != Adapter::cga && (r.al == 0x12 || r.al == 0x11)) {
            // The scan lines stay as they are, so the smaller font yields more rows: 8 points on
            // 400 lines make 50.
            font = r.al == 0x12 ? 8 : 14;
            bda();
        }
        break;
    case 0x12:
        if (adapter == Adapter::cga)
            break;  // BL stays 0x10
        if (r.bl == 0x10) {
            r.bh = 0, r.bl = 3;
            r.cx = 0x0009;
        } else if (r.bl == 0x30) {
            // Takes effect at the next mode set, not at once.
            lines_350_next = r.al == 1;
            r.al = 0x12;
        }
        break;
    case 0x1A:
        // Other adapters return AL unchanged, and that is how a caller learns that the function is
        // missing.
        if (adapter == Adapter::vga && r.al == 0)
            r.al = 0x1A, r.bl = 8;
        break;
    case 0x4F:
        // Without VESA the registers come back as sent, so AX does not hold the success code.
        if (vesa)
            vbe(r);
        break;
    }
}

void FakeVideo::vbe(bios_regs& r)
{
    switch (r.al) {
    case 0x00: {
        vbe_controller_info info{};
        std::memcpy(info.signature, "VESA", 4);
        info.version = vbe_version;
        info.capabilities = vbe_capabilities;
        // Points at C000:0100, where install() wrote the mode numbers.
        info.mode_list_off = MODE_LIST_OFF;
        info.mode_list_seg = ROM_SEG;
        // Counted in blocks of 64 KiB, so 256 means 16 MiB.
        info.total_memory = 256;
        std::memcpy(fake::at(r.es, r.di), &info, sizeof info);
        r.ax = VBE_OK;
        return;
    }
    case 0x01:
        for (const FakeVesaMode& v : vesa_modes)
            if (v.number == (r.cx & 0x1FF)) {
                vbe_mode_info info{};
                info.attributes = v.attributes;
                // Bits are rounded up to whole bytes: 15 bits take (15 + 7) / 8 = 2, so 320 pixels
                // need 640 bytes. A text mode with 0 bits gets 0.
                info.bytes_per_scan_line = static_cast<uint16_t>(v.x * ((v.bpp + 7) / 8));
                info.x_resolution = v.x;
                info.y_resolution = v.y;
                info.planes = v.planes;
                info.bits_per_pixel = v.bpp;
                info.memory_model = v.memory_model;
                info.image_pages = 3;
                std::memcpy(info.colour, v.colour, 8);
                info.phys_base = LFB;
                std::memcpy(fake::at(r.es, r.di), &info, sizeof info);
                r.ax = VBE_OK;
                return;
            }
        r.ax = 0x014F;
        return;
    case 0x02:
        for (const FakeVesaMode& v : vesa_modes)
            if (v.number == (r.bx & 0x1FF)) {
                // Recorded unmasked, so a test can check the flag bits, such as bit 14 for the
                // linear frame buffer.
                vesa_sets.push_back(r.bx);
                r.ax = VBE_OK;
                return;
            }
        r.ax = 0x014F;
        return;
    case 0x08:
        // Bit 0 of the capabilities announces a DAC that can be switched to 8 bits; the answer is
        // 8 whatever width was asked for.
        if (vbe_capabilities & 1 && r.bl == 0) {
            r.bh = 8;
            r.ax = VBE_OK;
        } else {
            r.ax = 0x014F;
        }
        return;
    case 0x0A:
        if (pm_interface) {
            r.es = 0xC000, r.di = 0x4321, r.cx = 0x80;
            r.ax = VBE_OK;
        } else {
            r.ax = 0x014F;
        }
        return;
    case 0x15:
        if (!edid) {
            r.ax = 0x014F;
            return;
        }
        // Subfunction 1 delivers the block, whose bytes count from 0 to 127 so that a shifted or
        // short copy shows. Other subfunctions only report success.
        if (r.bl == 1) {
            uint8_t block[128];
            for (int i = 0; i < 128; i++)
                block[i] = static_cast<uint8_t>(i);
            std::memcpy(fake::at(r.es, r.di), block, sizeof block);
        }
        r.ax = VBE_OK;
        return;
    }
}
