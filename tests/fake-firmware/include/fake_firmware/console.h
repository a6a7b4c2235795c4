#pragma once
// The text consoles: ConOut and StdErr capture what the code under test writes, with the
// attribute in force for each piece, and track cursor, mode and clears; ConIn plays
// keys the test scripted.

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "efi/protocols/simple_text_input.h"
#include "efi/protocols/simple_text_output.h"
#include "fake_firmware/calls.h"

namespace fake_firmware {

class Events;

class TextOutput {
public:
    struct Run {
        UINTN attribute;
        std::u16string text;
    };
    struct Mode {
        UINTN columns;
        UINTN rows;
    };

    // `name` prefixes the service names ("ConOut" gives "ConOut.OutputString").
    explicit TextOutput(const char* name);
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* protocol() { return &self_.protocol; }

    std::string text() const;                    // everything written, as UTF-8, control characters kept
    const std::vector<Run>& runs() const { return runs_; }   // consecutive text of one attribute merged
    void clear_capture() { runs_.clear(); }
    int clears() const { return clears_; }
    const SIMPLE_TEXT_OUTPUT_MODE& mode() const { return mode_; }
    void set_modes(std::vector<Mode> modes);     // mode 0 first; default 80x25 and 80x50

    // Member implementations (called by the EFIAPI entries).
    EFI_STATUS output(const CHAR16* text);
    EFI_STATUS query_mode(UINTN mode, UINTN* columns, UINTN* rows) const;
    EFI_STATUS set_mode(UINTN mode);
    EFI_STATUS set_attribute(UINTN attribute);
    EFI_STATUS clear_screen();
    EFI_STATUS set_cursor(UINTN column, UINTN row);
    EFI_STATUS enable_cursor(BOOLEAN visible);
    EFI_STATUS reset();

    struct Services {
        Service reset, output_string, test_string, query_mode, set_mode, set_attribute, clear_screen, set_cursor,
            enable_cursor;
    };
    const Services& services() const { return services_; }
    static TextOutput& from(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* protocol);

private:
    struct Self {
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
        TextOutput* owner;
    };
    Self self_;
    SIMPLE_TEXT_OUTPUT_MODE mode_{};
    std::vector<Mode> modes_;
    std::vector<Run> runs_;
    std::vector<std::string> names_;
    Services services_;
    int clears_ = 0;
};

class TextInput {
public:
    explicit TextInput(Events& events);
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* protocol() { return &self_.protocol; }

    // A key that becomes available `after_us` microseconds (virtual time) from now.
    void push_key(EFI_INPUT_KEY key, uint64_t after_us = 0);
    void push_text(std::u16string_view text, uint64_t after_us = 0);
    size_t pending() const { return keys_.size(); }

    EFI_STATUS read_key(EFI_INPUT_KEY* key);
    EFI_STATUS reset();
    static TextInput& from(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* protocol);

private:
    struct Self {
        EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
        TextInput* owner;
    };
    struct Pending {
        EFI_INPUT_KEY key;
        uint64_t at;   // virtual time, 100 ns units
    };
    Self self_;
    Events& events_;
    std::deque<Pending> keys_;
};

}  // namespace fake_firmware
