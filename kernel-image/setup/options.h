#pragma once
// Reading the kernel command line (cmd_line_ptr of the setup program's
// boot_params): an option's value and a boolean word. A command line at 0
// or from 1 MiB up is not readable (real mode reaches it through a segment
// register), and no option is seen then.
#include <stdint.h>

// Length of the last "name=value" word's value (all its bytes counted,
// size - 1 at most stored and NUL-terminated), or -1 when no word matched or
// there is no readable command line. Only a result above 0 counts as present.
int option_value(const char* name, char* buffer, int size);
// 1-based position of the first word equal to name, or 0.
int flag_position(const char* name);

// Base 0: decimal, octal after a leading 0, hexadecimal after 0x; base 16
// skips a leading 0x. Wraps at 64 bits; end (when given) is the first
// unconsumed byte.
uint64_t setup_parse_number(const char* text, const char** end, unsigned base);
