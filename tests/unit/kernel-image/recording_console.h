#pragma once
// A system table whose only service is a ConOut that records every
// OutputString call, for tests of the stub's text output.
#include <string>
#include <vector>

#include <efi/protocols/simple_text_output.h>
#include <efi/system_table.h>

class RecordingConsole {
public:
    RecordingConsole();
    ~RecordingConsole();
    EFI_SYSTEM_TABLE* system_table() { return &st_; }
    // One entry per OutputString call.
    const std::vector<std::u16string>& calls() const { return calls_; }
    // Everything written, narrowed to bytes (the tests print ASCII).
    std::string text() const;
    void clear() { calls_.clear(); }

private:
    static EFI_STATUS EFIAPI output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text);
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    EFI_SYSTEM_TABLE st_{};
    std::vector<std::u16string> calls_;
};
