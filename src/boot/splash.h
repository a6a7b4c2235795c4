#pragma once
// The ".splash" picture, and switching the firmware console between text and graphics.

#include <stddef.h>
#include <stdint.h>

#include "boot/pe.h"
#include "efi/protocols/graphics_output.h"
#include "efi/protocols/loaded_image.h"
#include "efi/status.h"

// Shows the ".splash" picture, when there is one, centred over the background; every
// failure is silent and leaves the boot to go on.
void display_splash(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                    const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1]);

// Light grey on Apple firmware, else black.
EFI_GRAPHICS_OUTPUT_BLT_PIXEL splash_background();

// Fills the screen with the background and draws the BMP picture centred on it, in
// graphics mode. Nothing is drawn, and the screen is left as it was, when there is no
// graphics output, the picture is not one that can be drawn, or it is larger than the
// screen; a transfer the firmware refuses ends the drawing there.
EFI_STATUS graphics_splash(const uint8_t* content, size_t len, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* background);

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
