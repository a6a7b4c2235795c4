#pragma once
// Scanners over the kernel command line named by the active boot-parameter
// block. A scan ends at the NUL or 64 KiB past the line's 16-byte-aligned start.
// Early code (early.h): the 64-bit entry asks for "no5lvl" before the move.
#include <stdint.h>

uint64_t cmdline_address();
// Length of the last value of "option=value" (may exceed size - 1; the buffer
// keeps size - 1 bytes and a NUL), or -1 when the option is absent.
int cmdline_scan_value(uint64_t cmdline, const char* option, char* buffer, int size);
// 1-based position of the first whole word equal to word, or 0.
int cmdline_scan_flag(uint64_t cmdline, const char* word);
int cmdline_option_value(const char* option, char* buffer, int size);
int cmdline_option_flag(const char* word);
