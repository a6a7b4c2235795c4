#pragma once
// VESA BIOS Extension records the setup program reads: the controller
// information block (INT 10h AX=4F00h) and the mode information block
// (AX=4F01h), 256 bytes each.
#include <stdint.h>

struct __attribute__((packed)) vbe_controller_info {
    uint8_t signature[4];  // "VESA"
    uint16_t version;
    uint32_t oem_string;
    uint32_t capabilities;  // bit 0: the DAC width can be switched
    uint16_t mode_list_off;
    uint16_t mode_list_seg;
    uint16_t total_memory;  // 64 KiB units
    uint8_t rest[236];
};
static_assert(sizeof(vbe_controller_info) == 256);

struct __attribute__((packed)) vbe_mode_info {
    uint16_t attributes;
    uint8_t window_a, window_b;
    uint16_t granularity, window_size, segment_a, segment_b;
    uint32_t window_function;
    uint16_t bytes_per_scan_line;
    uint16_t x_resolution, y_resolution;
    uint8_t char_width, char_height;
    uint8_t planes;
    uint8_t bits_per_pixel;
    uint8_t banks;
    uint8_t memory_model;
    uint8_t bank_size;
    uint8_t image_pages;
    uint8_t reserved_1e;
    uint8_t colour[8];  // red, green, blue, reserved: mask size and position each (0x1F-0x26)
    uint8_t direct_colour_info;
    uint32_t phys_base;
    uint8_t rest[212];
};
static_assert(sizeof(vbe_mode_info) == 256);
static_assert(__builtin_offsetof(vbe_mode_info, bytes_per_scan_line) == 0x10);
static_assert(__builtin_offsetof(vbe_mode_info, memory_model) == 0x1B);
static_assert(__builtin_offsetof(vbe_mode_info, image_pages) == 0x1D);
static_assert(__builtin_offsetof(vbe_mode_info, colour) == 0x1F);
static_assert(__builtin_offsetof(vbe_mode_info, phys_base) == 0x28);

inline constexpr uint16_t VBE_OK = 0x004F;
// Mode attributes: supported, BIOS text output, text (not graphics).
inline constexpr uint16_t VBE_TEXT_MASK = 0x15, VBE_TEXT = 0x05;
// Supported, colour, graphics, linear frame buffer.
inline constexpr uint16_t VBE_LFB_MASK = 0x99, VBE_LFB = 0x99;
inline constexpr uint16_t VBE_MODE_USE_LINEAR = 0x4000;  // with AX=4F02h
