/*
 * Swaps the boot services' Stall for one that ends the process on a stall of exactly 60 s and
 * passes other stalls on, and encodes 16-bit text as UTF-8, one unit at a time.
 */
#include "stub_fixture.h"

#include <stdio.h>
#include <unistd.h>

#include "fake_firmware/firmware.h"

namespace {

EFI_STATUS(EFIAPI* original_stall)(UINTN) = nullptr;

EFI_STATUS EFIAPI stall_or_exit(UINTN microseconds)
{
    if (microseconds == 60 * 1000 * 1000) {
        fprintf(stderr, "%s\n@attribute=0x%x", fake_firmware::active().con_out().text().c_str(),
                static_cast<unsigned>(ST->ConOut->Mode->Attribute));
        fflush(stderr);
        _exit(HALT_EXIT_CODE);
    }
    return original_stall(microseconds);
}

}  // namespace

void exit_on_halt()
{
    // Saved before the slot is overwritten. Call this once per fresh table: a second call would
    // save the replacement, which would then call itself.
    original_stall = BS->Stall;
    BS->Stall = stall_or_exit;
}

std::string utf8(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800) {
            // For example 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
