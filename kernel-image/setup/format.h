#pragma once
// The setup program's formatted output: one formatter, writing character by
// character into a sink, so that nothing needs a buffer on the 1 KiB stack.
#include <stdarg.h>
#include <stdint.h>

struct format_sink {
    void (*put)(format_sink* sink, char c);
    char* buffer;  // for setup_sprintf
    int count;
};

// Formats into the sink; returns the number of characters written.
int format_to(format_sink* sink, const char* fmt, va_list args);

// To the console (console_putc); returns the number of characters.
int setup_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Into buffer, NUL-terminated; returns the number of characters.
int setup_sprintf(char* buffer, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
