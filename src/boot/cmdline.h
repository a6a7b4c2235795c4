#pragma once
// The kernel command line and the profile: from the caller's arguments (shell or load
// options, where '@N' selects profile N), the image's ".cmdline", addons and SMBIOS.

#include <stddef.h>
#include <stdint.h>

#include "boot/ownership.h"
#include "boot/pe.h"
#include "efi/protocols/loaded_image.h"

// The caller's command line (pool, or NULL) and the selected profile (0 by default).
void process_arguments(EFI_HANDLE image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char16_t** ret_cmdline,
                       uint32_t* ret_profile);

// "@" and a decimal number up to UINT32_MAX, and nothing after it.
bool parse_profile_from_argument(const char16_t* arg, uint32_t* ret_profile);
// "@N" followed by the end or one space: *cmdline becomes the rest.
bool parse_profile_from_cmdline(char16_t** cmdline, uint32_t* ret_profile);

// In place: separators (units up to 0x20 and 0x7F) become spaces, and leading and
// trailing ones are dropped.
void cmdline_sanitize(char16_t* cmdline);

// The line to hand to the kernel image, from the caller's line (which *cmdline holds on
// entry) and ".cmdline": a non-empty caller's line is measured into PCR 12 and used
// unless Secure Boot is on and either the image has its own line or the machine is a
// confidential VM; otherwise the sanitised ".cmdline", or no line.
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                         const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1], uint32_t profile,
                         PoolPtr<char16_t>* cmdline, int* parameters_measured);

// The SMBIOS OEM string "<key>=<text>" whose text is appended.
inline constexpr char SMBIOS_CMDLINE_EXTRA_KEY[] = "io.korvane.stub.kernel-cmdline-extra";

// The addons' text and the SMBIOS OEM-string extra, each measured and appended.
void cmdline_append_addons(PoolPtr<char16_t>* cmdline, const char16_t* cmdline_addons, int* parameters_measured);
void cmdline_append_smbios_extra(PoolPtr<char16_t>* cmdline, int* parameters_measured);
