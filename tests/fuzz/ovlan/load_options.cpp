// The kernel image's load options: an EFI_LOAD_OPTION unwrapped, the UTF-16 text turned
// into the UTF-8 command line (at most 2047 bytes, cut at white space), its measurement
// into PCR 9, then the EFI stub's options read from it.
// Input: one control byte (bit 0: a TPM measures the options), then the LoadOptions.
#include <string.h>

#include <vector>

#include "fake_firmware/tcg2.h"
#include "firmware.h"
#include "fuzz_input.h"
#include "options.h"
#include "ovlan_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    std::vector<uint8_t> options = exact_copy(in.rest());

    OvlanFirmware firmware;
    if (control & 1)
        firmware.fw().module<fake_firmware::Tpm>().install();
    EFI_LOADED_IMAGE_PROTOCOL* image = firmware.fw().loaded_image();
    image->LoadOptions = options.empty() ? nullptr : options.data();
    image->LoadOptionsSize = static_cast<UINT32>(options.size());

    const void* unwrapped = image->LoadOptions;
    uint32_t unwrapped_size = image->LoadOptionsSize;
    load_option_unwrap(&unwrapped, &unwrapped_size);
    if (unwrapped && (static_cast<const uint8_t*>(unwrapped) < options.data() ||
                      unwrapped_size > options.size() ||
                      static_cast<const uint8_t*>(unwrapped) + unwrapped_size != options.data() + options.size()))
        fuzz_fail("the unwrapped options are not the tail of the options");

    // Optional data may begin at an odd offset: the extent is taken from an aligned copy.
    std::vector<char16_t> text(unwrapped_size / 2);
    if (unwrapped && !text.empty())
        memcpy(text.data(), unwrapped, text.size() * 2);
    cmdline_extent extent = cmdline_utf8_extent(unwrapped ? text.data() : nullptr, text.size());
    char* cmdline = load_options_to_cmdline(image);
    if (!cmdline)
        fuzz_fail("no command line");
    // The line is as long as its extent said, but for a lone high surrogate in its last
    // three bytes, which the conversion does not begin (it could have been a pair).
    size_t length = strlen(cmdline);
    if (length > COMMAND_LINE_MAX || length > extent.bytes || length + 3 < extent.bytes)
        fuzz_fail("the command line is not as long as its extent");
    stub_options parsed;
    stub_options_parse(cmdline, &parsed);
    bs::free_pool(cmdline);
    image->LoadOptions = nullptr;
    image->LoadOptionsSize = 0;
    return 0;
}
