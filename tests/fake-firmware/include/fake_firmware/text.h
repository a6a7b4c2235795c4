#pragma once
// Text helpers for tests and fake diagnostics: UTF-16 <-> UTF-8, status and GUID names.

#include <string>
#include <string_view>

#include "efi/types.h"

namespace fake_firmware {

// UTF-16 (surrogate pairs allowed) to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::u16string_view text);
// UTF-8 to UTF-16.
std::u16string to_utf16(std::string_view text);

// Length of a NUL-terminated CHAR16 string, reading at most `limit` units; returns `limit`
// when no NUL was found within it.
size_t bounded_length16(const CHAR16* text, size_t limit);

// "EFI_NOT_FOUND" and friends; unknown values in hex.
std::string status_name(EFI_STATUS status);
// "5b1b31a1-9562-11d2-8e3f-00a0c969723b".
std::string guid_text(const EFI_GUID& guid);

// Case-insensitive comparison of UCS-2 names the way a FAT file system folds them
// (ASCII letters and the Latin-1 letters).
bool equal_ignoring_case(std::u16string_view a, std::u16string_view b);

}  // namespace fake_firmware
