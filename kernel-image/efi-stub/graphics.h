#pragma once
// The graphics mode and frame buffer described to the kernel proper.
#include <bootproto/boot_params.h>
#include <efi/status.h>

EFI_STATUS gop_screen_setup(screen_info* si);
// The value of a "video" option behind its "efifb:" prefix.
void efifb_option_parse(const char* option);
