#pragma once
// A VGA with a VESA BIOS for the video tests: INT 10h text modes (fonts,
// 350/400 scan lines), the BIOS data area's screen fields, text memory at
// 0xB8000, the VGA registers the setup program reads, and VBE 3.0 with a
// mode list in the video ROM.
#include <stdint.h>

#include <map>
#include <set>
#include <vector>

#include "vbe.h"

struct FakeVesaMode {
    uint16_t number;
    uint16_t attributes;
    uint16_t x, y;
    uint8_t bpp, memory_model, planes;
    uint8_t colour[8];
};

class FakeVideo {
public:
    enum class Adapter { cga, ega, vga };
    Adapter adapter = Adapter::vga;
    uint8_t mode = 3;
    unsigned scan_lines = 400;
    uint8_t cursor_x = 5, cursor_y = 7;
    uint8_t cursor_start = 0x0D, cursor_end = 0x0E;
    // Further BIOS modes beyond 0 to 7: mode -> {columns, rows}.
    std::map<uint8_t, std::pair<uint16_t, uint16_t>> extra_modes;
    std::vector<uint8_t> mode_sets;  // AH=00h calls

    bool vesa = true;
    uint16_t vbe_version = 0x0300;
    uint32_t vbe_capabilities = 0;
    std::vector<FakeVesaMode> vesa_modes;
    bool list_terminated = true;  // the mode list ends with 0xFFFF
    std::vector<uint16_t> vesa_sets;  // BX of AX=4F02h
    bool edid = true;
    bool pm_interface = true;

    std::map<uint8_t, uint8_t> crtc;  // CRT controller registers
    std::vector<std::pair<uint8_t, uint8_t>> crtc_writes;

    // Installs the BIOS and port handlers in the fake machine and sets mode 3.
    void install();
    void put_text(unsigned cell, uint16_t value);
    uint16_t text(unsigned cell) const;
    uint8_t rows() const;

private:
    uint8_t font = 16;
    bool lines_350_next = false;
    uint8_t crtc_index = 0, gc_index = 0, attr_index = 0;
    void set_mode(uint8_t m);
    void int10(struct bios_regs& r);
    void vbe(struct bios_regs& r);
    void bda();
};

// Modes of a VBE BIOS of the usual kind: 0x101 640x480x8, 0x111 640x480x16,
// 0x117 1024x768x16, 0x118 1024x768x24 and text mode 0x108 (80x60).
std::vector<FakeVesaMode> usual_vesa_modes();
