#pragma once
// The stub's options and the command line it hands to the kernel proper.
#include <stddef.h>
#include <stdint.h>

#include <efi/protocols/loaded_image.h>
#include <efi/status.h>

inline constexpr uint32_t COMMAND_LINE_MAX = 2047;

extern bool stub_nokaslr;
extern bool stub_noinitrd;
extern bool stub_no5lvl;
extern int32_t stub_mem_encrypt;  // 0 unset, 1 on, -1 off
extern bool stub_nochunk;
extern bool stub_nosoftreserve;
extern bool stub_disable_early_pci_dma;
extern int32_t stub_log_level;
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
EFI_STATUS stub_options_parse(const char* cmdline);
bool soft_reserve_enabled();
