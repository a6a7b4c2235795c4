#pragma once
// The ".splash" picture, and switching the firmware console between text and graphics.

#include "boot/pe.h"
#include "efi/protocols/loaded_image.h"
#include "efi/status.h"

void display_splash(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                    const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1]);

EFI_STATUS console_graphics_mode(bool graphics);

// Switches the console back to text mode when it goes out of scope, once armed; the
// result is ignored.
class TextModeAtExit {
public:
    TextModeAtExit() = default;
    ~TextModeAtExit()
    {
        if (armed_)
            console_graphics_mode(false);
    }
    TextModeAtExit(const TextModeAtExit&) = delete;
    TextModeAtExit& operator=(const TextModeAtExit&) = delete;

    void arm() { armed_ = true; }

private:
    bool armed_ = false;
};
