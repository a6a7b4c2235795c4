#pragma once
// The setup program's console: the BIOS teletype and, once set up from the
// command line, an 8250-compatible serial port.
#include <stdint.h>

// I/O base of the serial console, 0 while there is none.
extern uint16_t setup_serial_port;

void console_putc(char c);
void setup_puts(const char* text);

// Sets the port up as 8N1 at baud (115200 / baud is the divisor) and makes it the console.
void serial_port_setup(uint16_t port, int32_t baud);
// "earlyprintk=" or else "console=uart8250,io,..." / "console=uart,io,...".
void serial_console_from_cmdline();
