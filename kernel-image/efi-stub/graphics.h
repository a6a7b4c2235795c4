#pragma once
// The graphics mode and frame buffer described to the kernel proper.
#include <stdint.h>

#include <bootproto/boot_params.h>
#include <efi/protocols/graphics_output.h>
#include <efi/protocols/simple_text_input.h>
#include <efi/status.h>

enum efifb_request_kind : uint32_t {
    EFIFB_REQUEST_NONE = 0,
    EFIFB_REQUEST_MODE = 1,
    EFIFB_REQUEST_RESOLUTION = 2,
    EFIFB_REQUEST_AUTO = 3,
    EFIFB_REQUEST_LIST = 4,
};

// What a "video=efifb:..." option asks for; zero is no request.
struct efifb_request {
    efifb_request_kind kind;
    uint32_t mode;           // EFIFB_REQUEST_MODE
    uint32_t width, height;  // EFIFB_REQUEST_RESOLUTION
    int32_t pixel_format;    // -1 any, 0 "rgb", 1 "bgr"
    uint8_t depth;           // 0 any
};

// The value of a "video" option behind its "efifb:" prefix: comma-separated
// tokens, the last valid one wins, invalid ones change nothing.
void efifb_option_parse(const char* option, efifb_request* request);

// Picks the graphics output device and mode the request asks for and
// describes it in si: EFI_NOT_FOUND when no device has a usable mode, or the
// handle lookup's error. Mode-choice problems are only printed.
EFI_STATUS gop_screen_setup(screen_info* si, const efifb_request& request);

// Bits per pixel of a mode: 32 but for bit-mask modes, whose masks span it.
uint8_t gop_pixel_bits(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info);

// Waits up to timeout_us for a key: the key's read status, EFI_TIMEOUT, or
// EFI_UNSUPPORTED without a console input.
EFI_STATUS console_key_wait(uint64_t timeout_us, EFI_INPUT_KEY* key);
