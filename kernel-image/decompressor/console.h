#pragma once
// The decompressor's early console. Nothing sets it up on the UEFI path, so
// there its warnings go nowhere and a fatal error halts silently.
#include <stdint.h>

void console_write(const char* text);
// "\n\n", the text, "\n\n".
void warn_message(const char* text);
// The warning, then " -- System halted", then the processor stops for good.
[[noreturn]] void fatal_error(const char* text);
