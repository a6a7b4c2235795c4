#pragma once
// The stub's text output: the levelled printer through which every message
// of the EFI stub goes, on the image's own formatter.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "../shared/formatter.h"

// Message levels: the byte 0x01 and a digit in front of the text.
#define STUB_ERROR "\0013"
#define STUB_WARNING "\0014"
#define STUB_INFO "\0016"
#define STUB_DEBUG "\0017"

inline constexpr int32_t STUB_LOG_LEVEL_DEFAULT = 5;
// The level below which messages are printed, from the options once parsed.
void stub_log_level_set(int32_t level);
// Formats into 256 bytes and prints when the message's level is below the log
// level: 0 when suppressed, -1 when cut, else the length.
int stub_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void stub_output_utf16(const char16_t* text);
void stub_output_utf8(const char* text);
