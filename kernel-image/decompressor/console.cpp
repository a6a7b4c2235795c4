#include "console.h"

#include "hw.h"

// No serial port or screen is configured yet: the text is dropped.
void console_write(const char* text)
{
    (void)text;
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
