#pragma once
// The stub's text output: the image's own formatter and the levelled printer
// through which every message of the EFI stub goes.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "../decompressor/libc_names.h"

// Message levels: the byte 0x01 and a digit in front of the text.
#define STUB_ERROR "\0013"
#define STUB_WARNING "\0014"
#define STUB_INFO "\0016"
#define STUB_DEBUG "\0017"

extern "C" {
// Returns the length of the whole output; stores at most size - 1 bytes and a
// NUL. Lengths hh, h, l and ll only; 'l' with 's' or 'c' prints UTF-16 as UTF-8.
int OVLAN_LIBC(vsnprintf)(char* buffer, size_t size, const char* format, va_list args);
int OVLAN_LIBC(snprintf)(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
}

// Converts exactly units UTF-16 units (NULs included, nothing read beyond)
// to UTF-8, keeping whole characters within size - 1 bytes; returns the bytes
// stored before the terminating NUL.
int utf16_to_utf8(char* buffer, size_t size, const char16_t* text, size_t units);

inline constexpr int32_t STUB_LOG_LEVEL_DEFAULT = 5;
// The level below which messages are printed, from the options once parsed.
void stub_log_level_set(int32_t level);
// Formats into 256 bytes and prints when the message's level is below the log
// level: 0 when suppressed, -1 when cut, else the length.
int stub_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void stub_output_utf16(const char16_t* text);
void stub_output_utf8(const char* text);
