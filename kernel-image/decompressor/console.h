#pragma once
// The decompressor's early console: an 8250-compatible serial port and the
// VGA text screen. Nothing sets it up on the UEFI path, so there its warnings
// go nowhere and a fatal error halts silently.
#include <stdint.h>

// The serial port's I/O base (low 16 bits); 0: no serial output.
extern int32_t uart_base_port;
// Text memory, the CRT controller's index port (data port one above) and the
// screen size in characters; VGA output happens only while both sizes are set.
extern uint64_t vga_memory;
extern uint16_t vga_crt_port;
extern int32_t vga_cols;
extern int32_t vga_lines;

void serial_write_byte(char c);
// To the serial port (CR before LF) and the screen, at the cursor that
// screen_info of the active boot parameters keeps.
void console_write(const char* text);
// At least minimum digits (at most 64) in base 2 to 16, lower case.
void console_write_number(uint64_t value, unsigned base, unsigned minimum);
// 16 hexadecimal digits.
void console_write_hex(uint64_t value);
void console_write_dec(uint64_t value);
void vga_scroll_line();
// "\n\n", the text, "\n\n".
void warn_message(const char* text);
// The warning, then " -- System halted", then the processor stops for good.
[[noreturn]] void fatal_error(const char* text);
// fatal_error for early code (early.h), which runs while no console exists:
// before the image moves the console's state lies in zero-initialised data
// not cleared yet, and the EFI path never sets one up. The processor stops
// for good without printing the text.
[[noreturn]] void early_fatal_error(const char* text);
// Formatted (the image's vsnprintf) into 1024 bytes, one trailing line feed
// dropped, then fatal_error.
[[noreturn]] void fatal_error_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Programs the UART (8N1, the divisor for baud) and makes it the console.
void uart_init(uint16_t port, uint32_t baud);
// Chooses the serial port from "earlyprintk" or "console" on the command line.
void console_setup();
