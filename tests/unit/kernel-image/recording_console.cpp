#include "recording_console.h"

#include "firmware.h"

namespace {
RecordingConsole* current;
}

RecordingConsole::RecordingConsole()
{
    con_out_.OutputString = output;
    st_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st_.ConOut = &con_out_;
    current = this;
    efi_system_table = &st_;
    firmware_64bit = 1;
    boot_services_exited = false;
}

RecordingConsole::~RecordingConsole()
{
    current = nullptr;
    efi_system_table = nullptr;
}

EFI_STATUS EFIAPI RecordingConsole::output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text)
{
    if (current && self == &current->con_out_)
        current->calls_.emplace_back(text);
    return EFI_SUCCESS;
}

std::string RecordingConsole::text() const
{
    std::string out;
    for (const auto& c : calls_)
        for (char16_t u : c)
            out.push_back(static_cast<char>(u));
    return out;
}
