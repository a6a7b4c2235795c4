#pragma once
// The ".splash" picture, and switching the firmware console between text and graphics.

#include "boot/pe.h"
#include "efi/protocols/loaded_image.h"
#include "efi/status.h"

void display_splash(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                    const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1]);

EFI_STATUS console_graphics_mode(bool graphics);
