#pragma once
// The stub's options and the command line it hands to the kernel proper.
#include <stddef.h>
#include <stdint.h>

#include <efi/protocols/loaded_image.h>
#include <efi/status.h>

#include "graphics.h"
#include "owners.h"
#include "print.h"

inline constexpr uint32_t COMMAND_LINE_MAX = 2047;

// The settings the command line gives the EFI stub: parsed once by
// efi_stub_entry and handed to each step that reads one.
struct stub_options {
    bool nokaslr = false;
    bool noinitrd = false;
    bool no5lvl = false;
    int32_t mem_encrypt = 0;  // 0 unset, 1 on, -1 off
    bool nochunk = false;
    bool nosoftreserve = false;
    bool disable_early_pci_dma = false;
    int32_t log_level = STUB_LOG_LEVEL_DEFAULT;
    efifb_request graphics_request = {};
};

// Set once the matching firmware-bug warning has been printed in this start.
extern bool load_option_warned_descriptor;
extern bool load_option_warned_workaround;

// The UTF-8 length of a UTF-16 command line of at most units units: up to its
// first NUL or line feed, cut at the last white space outside quotes when it
// would exceed COMMAND_LINE_MAX bytes.
struct cmdline_extent {
    uint32_t bytes;
    size_t units;    // the units that convert to those bytes
    bool truncated;
};
cmdline_extent cmdline_utf8_extent(const char16_t* text, size_t units);

// A NUL-terminated UTF-8 command line in EfiLoaderData pool, or null when the
// allocation failed.
char* load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL* image);
// Replaces the options by their OptionalData when they hold an EFI_LOAD_OPTION.
void load_option_unwrap(const void** options, uint32_t* size);
// Unwrapped options read as UTF-16: OptionalData may begin at an odd offset,
// and is then read from an aligned pool copy that lives as long as this.
class AlignedOptions {
public:
    // Fails only when the copy cannot be had.
    EFI_STATUS hold(const void* options, uint32_t size);
    const char16_t* text() const { return text_; }

private:
    const char16_t* text_ = nullptr;
    PoolOwner<uint8_t> copy_;
};
// Applies the command line's tokens to *options, later ones over earlier
// ones; fails only when its working copy cannot be had.
EFI_STATUS stub_options_parse(const char* cmdline, stub_options* options);
// Hands over what is read where the options cannot be passed: the log level
// to stub_print, soft reserve to soft_reserve_enabled (which the decompressor
// asks too).
void stub_options_publish(const stub_options& options);
