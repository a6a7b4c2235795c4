#pragma once
// The graphics mode and frame buffer described to the kernel proper.
#include <stdint.h>

#include <bootproto/boot_params.h>
#include <efi/status.h>

// What a "video=efifb:..." option asks for; zero is no request.
struct efifb_request {
    uint32_t kind;  // 0 none; the kinds come with the mode choice
};

EFI_STATUS gop_screen_setup(screen_info* si, const efifb_request& request);
// The value of a "video" option behind its "efifb:" prefix.
void efifb_option_parse(const char* option, efifb_request* request);
