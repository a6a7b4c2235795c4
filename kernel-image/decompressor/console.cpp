/*
 * Writes text to a serial port and a VGA text screen, and stops the machine on fatal errors. The
 * number and warning helpers all go through console_write, which tests each device's settings and
 * silently leaves out one that is not configured. Formatted errors are built in a static buffer
 * and then take the same path as plain ones before the processor halts.
 */
#include "console.h"

#include <stdarg.h>

#include <bootproto/boot_params.h>

#include "../shared/formatter.h"
#include "boot_state.h"
#include "early.h"
#include "hw.h"
#include "memory_ops.h"
#include "port_io.h"

int32_t uart_base_port;
uint64_t vga_memory;
uint16_t vga_crt_port;
int32_t vga_cols;
int32_t vga_lines;

namespace {

constexpr uint16_t UART_LINE_STATUS = 5;
constexpr uint8_t UART_TRANSMIT_EMPTY = 0x20;
constexpr unsigned UART_WAIT_READS = 0xFFFF;
constexpr uint8_t CRT_CURSOR_HIGH = 14;
constexpr uint8_t CRT_CURSOR_LOW = 15;
constexpr size_t FATAL_MESSAGE_SIZE = 1024;

char fatal_message[FATAL_MESSAGE_SIZE];

bool vga_configured()
{
    return vga_cols > 0 && vga_lines > 0 && active_boot_params;
}

uint8_t* vga_cell(int32_t x, int32_t y)
{
    // A cell is two bytes, the character and then its attribute. On 80 columns, x 5 and y 2 give
    // byte offset 2 * (160 + 5) = 330.
    return reinterpret_cast<uint8_t*>(vga_memory) + 2 * (static_cast<uint64_t>(y) * vga_cols + x);
}

// The loader's cursor may lie anywhere; writing stays on the screen.
int32_t clamp(int32_t v, int32_t size)
{
    return v < size ? v : size - 1;
}

void vga_write(const char* text)
{
    // The cursor is read from here and stored back at the end, so the next call continues where
    // this one stopped.
    screen_info& screen = active_boot_params->screen_info;
    int32_t x = clamp(screen.orig_x, vga_cols), y = clamp(screen.orig_y, vga_lines);
    auto new_line = [&] {
        x = 0;
        // On the bottom line y stays put and the screen moves up instead.
        if (y + 1 < vga_lines)
            y++;
        else
            vga_scroll_line();
    };
    for (; *text; text++) {
        if (*text == '\n') {
            new_line();
            continue;
        }
        *vga_cell(x, y) = static_cast<uint8_t>(*text);
        // Wrapping right after the store keeps x below vga_cols for the next character.
        if (++x == vga_cols)
            new_line();
    }
    screen.orig_x = static_cast<uint8_t>(x);
    screen.orig_y = static_cast<uint8_t>(y);

    // The controller counts cells, not bytes: x 5, y 2 on 80 columns is 165, sent as high byte 0
    // and low byte 0xA5. Each register's index must be selected before its data byte is written.
    uint32_t position = static_cast<uint32_t>(y * vga_cols + x);
    io_write_u8(CRT_CURSOR_HIGH, vga_crt_port);
    io_write_u8(static_cast<uint8_t>(position >> 8), static_cast<uint16_t>(vga_crt_port + 1));
    io_write_u8(CRT_CURSOR_LOW, vga_crt_port);
    io_write_u8(static_cast<uint8_t>(position), static_cast<uint16_t>(vga_crt_port + 1));
}

}  // namespace

void serial_write_byte(char c)
{
    uint16_t base = static_cast<uint16_t>(uart_base_port);
    // The wait is bounded so that a missing or stuck port cannot hang the boot; after the last
    // read the byte is sent regardless.
    for (unsigned reads = 0; reads < UART_WAIT_READS; reads++) {
        if (io_read_u8(static_cast<uint16_t>(base + UART_LINE_STATUS)) & UART_TRANSMIT_EMPTY)
            break;
        hw::pause();
    }
    io_write_u8(static_cast<uint8_t>(c), base);
}

void console_write(const char* text)
{
    if (uart_base_port) {
        for (const char* p = text; *p; p++) {
            if (*p == '\n')
                serial_write_byte('\r');
            serial_write_byte(*p);
        }
    }
    if (vga_configured())
        vga_write(text);
}

void vga_scroll_line()
{
    uint64_t row = static_cast<uint64_t>(vga_cols) * 2;
    auto* memory = reinterpret_cast<uint8_t*>(vga_memory);
    // Source and destination overlap, hence memmove. At 80 by 25 it moves 24 rows of 160 bytes.
    OVLAN_LIBC(memmove)(memory, memory + row, (static_cast<uint64_t>(vga_lines) - 1) * row);
    // Only the characters are blanked; the attributes of the bottom row stay as they were.
    for (int32_t x = 0; x < vga_cols; x++)
        *vga_cell(x, vga_lines - 1) = ' ';
}

void console_write_number(uint64_t value, unsigned base, unsigned minimum)
{
    // Room for 64 binary digits and the NUL.
    char digits[65];
    unsigned n = 0;
    if (minimum > 64)
        minimum = 64;
    char* end = digits + sizeof digits - 1;
    *end = '\0';
    // Digits are written backwards from the least significant, and the body runs at least once, so
    // zero prints as "0". Value 10 in base 16 with minimum 4 becomes "000a".
    do {
        unsigned d = static_cast<unsigned>(value % base);
        *--end = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
        n++;
    } while ((value || n < minimum) && n < 64);
    console_write(end);
}

void console_write_hex(uint64_t value)
{
    console_write_number(value, 16, 16);
}

void console_write_dec(uint64_t value)
{
    console_write_number(value, 10, 1);
}

void warn_message(const char* text)
{
    console_write("\n\n");
    console_write(text);
    console_write("\n\n");
}

void fatal_error(const char* text)
{
    warn_message(text);
    console_write(" -- System halted");
    hw::halt_forever();
}

OVLAN_EARLY void early_fatal_error(const char* text)
{
    (void)text;
    hw::halt_forever();
}

void fatal_error_fmt(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Longer messages are cut to fit, and the result still ends in a NUL, which the length loop
    // below depends on.
    OVLAN_LIBC(vsnprintf)(fatal_message, sizeof fatal_message, format, args);
    va_end(args);
    size_t n = 0;
    while (fatal_message[n])
        n++;
    // Testing n first keeps an empty message from indexing before the buffer.
    if (n && fatal_message[n - 1] == '\n')
        fatal_message[n - 1] = '\0';
    fatal_error(fatal_message);
}
