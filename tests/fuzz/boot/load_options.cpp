// The caller's command line: the loaded image's LoadOptions, or the shell's arguments,
// into the line and the profile ('@N'), then the line sanitised and an addon's text
// appended, as the stub's run does.
// Input: one control byte (bit 0: shell arguments instead of load options; bit 1: the
// last argument is appended as an addon's line), then the options' bytes, or UTF-16
// arguments separated by NUL units.
#include <string>
#include <vector>

#include "boot/cmdline.h"
#include "boot/efi-string.h"
#include "boot/ownership.h"
#include "efi/protocols/shell_parameters.h"
#include "fuzz_input.h"
#include "stub_firmware.h"

namespace {

std::vector<std::u16string> split_arguments(ByteView bytes)
{
    std::vector<std::u16string> out(1);
    for (size_t i = 0; i + 1 < bytes.size; i += 2) {
        char16_t unit = static_cast<char16_t>(bytes.data[i] | bytes.data[i + 1] << 8);
        if (unit)
            out.back() += unit;
        else
            out.emplace_back();
    }
    return out;
}

// Sanitising twice changes nothing, and the result neither starts nor ends with a space
// nor holds a separator other than a space.
void check_sanitized(const char16_t* line)
{
    if (!line)
        return;
    size_t n = 0;
    for (; line[n]; n++)
        if (line[n] < 0x20 || line[n] == 0x7F)
            fuzz_fail("a separator other than a space is left in the line");
    if (n && (line[0] == u' ' || line[n - 1] == u' '))
        fuzz_fail("the sanitised line starts or ends with a space");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    bool shell = control & 1, addon = control & 2;
    std::vector<uint8_t> options = exact_copy(in.rest());
    std::vector<std::u16string> args = split_arguments(ByteView(options.data(), options.size()));
    std::u16string addon_line;
    if (addon && args.size() > 1) {
        addon_line = args.back();
        args.pop_back();
    }

    StubFirmware firmware;
    EFI_LOADED_IMAGE_PROTOCOL* loaded = firmware.fw().loaded_image();
    std::vector<CHAR16*> argv;
    EFI_SHELL_PARAMETERS_PROTOCOL parameters{};
    if (shell) {
        for (auto& a : args)
            argv.push_back(a.data());
        parameters.Argv = argv.data();
        parameters.Argc = argv.size();
        firmware.fw().protocols().add(firmware.fw().image_handle(), EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &parameters);
    } else {
        loaded->LoadOptions = options.empty() ? nullptr : options.data();
        loaded->LoadOptionsSize = static_cast<UINT32>(options.size());
    }

    char16_t* line = nullptr;
    uint32_t profile = 0;
    process_arguments(firmware.fw().image_handle(), loaded, &line, &profile);
    PoolPtr<char16_t> cmdline(line);
    if (!shell)
        check_sanitized(cmdline.get());
    if (cmdline) {
        cmdline_sanitize(cmdline.get());
        check_sanitized(cmdline.get());
    }
    int measured = -1;
    cmdline_append_addons(&cmdline, addon_line.c_str(), &measured);
    check_sanitized(cmdline.get());
    loaded->LoadOptions = nullptr;
    loaded->LoadOptionsSize = 0;
    return 0;
}
