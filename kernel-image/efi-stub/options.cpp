/*
 * Turns the firmware's load options into a UTF-8 command line and reads the stub's settings from
 * such a line. load_options_to_cmdline measures the raw bytes, strips an EFI_LOAD_OPTION wrapper,
 * aligns the text, works out how much fits and converts it. stub_options_parse fills a
 * stub_options, and stub_options_publish then passes on the two settings that are read through
 * shared state.
 */
#include "options.h"

#include <korvane/byte_view.h>

#include "../decompressor/char_class.h"
#include "../decompressor/memory_ops.h"
#include "../decompressor/param_walk.h"
#include "../shared/soft_reserve.h"
#include "efi32.h"
#include "firmware.h"
#include "measure.h"

bool load_option_warned_descriptor;
bool load_option_warned_workaround;

namespace {

// Attribute bits an EFI_LOAD_OPTION may carry here: active, hidden and the
// category bits.
constexpr uint32_t LOAD_OPTION_ATTRIBUTES_KNOWN = 0x1F09;
// Four bytes of attributes and two of device path length; the description starts behind them.
constexpr uint32_t LOAD_OPTION_HEAD = 6;
constexpr uint8_t END_PATH_TYPE = 0x7F;
constexpr uint8_t END_ENTIRE_PATH = 0xFF;

bool is_high_surrogate(char16_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool is_low_surrogate(char16_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The end of the NUL-terminated UTF-16 description at at, or 0 when it runs
// out of the options.
size_t description_end(ByteView options, size_t at)
{
    // Starting from 1 gets the loop going, and the step also runs after the NUL: "A" at offset 6
    // is read at 6 and 8 and gives 10. Zero can mean failure because the end always lies past the
    // start.
    for (uint16_t unit = 1; unit; at += 2)
        if (!options.read(at, &unit))
            return 0;
    return at;
}

// The end of the device path at at (after its end-of-path node), or 0 when a
// node is malformed or the path runs out of the options.
size_t device_path_end(ByteView options, size_t at)
{
    for (;;) {
        uint8_t type, subtype;
        uint16_t length;
        // A node's length includes its 4-byte header, so a smaller one is malformed; a length of 0
        // would keep the loop on the same node forever.
        if (!options.read(at, &type) || !options.read(at + 1, &subtype) || !options.read(at + 2, &length) ||
            length < 4 || !options.has(at, length))
            return 0;
        at += length;
        if ((type & 0x7F) == END_PATH_TYPE && subtype == END_ENTIRE_PATH)
            return at;
    }
}

void apply_efi_words(const char* list, stub_options* options)
{
    // These two are assigned outright, so a later efi= list without the word clears them; the
    // settings below change only when their word appears.
    options->nochunk = option_list_contains(list, "nochunk");
    options->nosoftreserve = option_list_contains(list, "nosoftreserve");
    if (option_list_contains(list, "disable_early_pci_dma"))
        options->disable_early_pci_dma = true;
    if (option_list_contains(list, "no_disable_early_pci_dma"))
        options->disable_early_pci_dma = false;
    if (option_list_contains(list, "debug"))
        options->log_level = 10;
}

}  // namespace

cmdline_extent cmdline_utf8_extent(const char16_t* text, size_t units)
{
    // Stays at zero until white space is met: an overlong line that is a single word is cut to
    // nothing, not in mid-word.
    cmdline_extent cut{0, 0, true};
    uint32_t count = 0;
    bool quoted = false;
    size_t i = 0;
    while (text && i < units) {
        char16_t c = text[i];
        if (c == 0 || c == u'\n')
            break;
        size_t used = 1;
        uint32_t bytes;
        if (c < 0x80) {
            bytes = 1;
            if (c == u'"')
                quoted = !quoted;
            else if (!quoted && char_is_space(static_cast<char>(c)))
                cut = {count, i, true};
        } else if (c < 0x800) {
            bytes = 2;
        } else if (is_high_surrogate(c)) {
            // A high surrogate in the last unit is left out; the check also keeps the next read
            // within the text.
            if (i + 1 == units)
                break;
            bool pair = is_low_surrogate(text[i + 1]);
            // A pair takes 4 bytes from 2 units, a lone half 3 from 1. The counts must match what
            // utf16_to_utf8 writes, since they size its buffer.
            bytes = pair ? 4 : 3;
            used = pair ? 2 : 1;
        } else {
            bytes = 3;
        }
        count += bytes;
        i += used;
        // Exactly 2047 bytes still fit. With a space after 2040 bytes and a 10-letter word behind
        // it, the count reaches 2048 within the word and the line is cut to 2040 bytes, without
        // the space.
        if (count > COMMAND_LINE_MAX)
            return cut;
    }
    return {count, i, false};
}

char* load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL* image)
{
    const void* options = reinterpret_cast<const void*>(
        FW_FIELD(image, EFI_LOADED_IMAGE_PROTOCOL, EFI_LOADED_IMAGE_PROTOCOL32, LoadOptions));
    uint32_t size = static_cast<uint32_t>(
        FW_FIELD(image, EFI_LOADED_IMAGE_PROTOCOL, EFI_LOADED_IMAGE_PROTOCOL32, LoadOptionsSize));
    // The raw options, before any unwrapping, as the firmware handed them.
    if (size && options)
        tagged_event_measure(options, size, TAGGED_EVENT_LOAD_OPTIONS);
    load_option_unwrap(&options, &size);

    AlignedOptions aligned;
    if (aligned.hold(options, size) != EFI_SUCCESS)
        return nullptr;
    const char16_t* text = aligned.text();
    // The size is in bytes: 7 bytes give 3 units and the odd one is ignored. Null options give an
    // extent of 0, and so an empty string rather than a null result.
    cmdline_extent extent = cmdline_utf8_extent(text, size / sizeof(char16_t));
    if (extent.truncated)
        stub_print(STUB_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                   static_cast<int>(extent.bytes));

    char* cmdline = nullptr;
    if (pool_alloc(EfiLoaderData, extent.bytes + 1, &cmdline) != EFI_SUCCESS)
        return nullptr;
    utf16_to_utf8(cmdline, extent.bytes + 1, text, extent.units);
    return cmdline;
}

EFI_STATUS AlignedOptions::hold(const void* options, uint32_t size)
{
    text_ = static_cast<const char16_t*>(options);
    if (reinterpret_cast<uintptr_t>(options) % alignof(char16_t) == 0)
        return EFI_SUCCESS;
    uint8_t* copy = nullptr;
    EFI_STATUS status = pool_alloc(EfiLoaderData, size, &copy);
    if (status != EFI_SUCCESS)
        return status;
    copy_.own(copy);
    OVLAN_LIBC(memcpy)(copy, options, size);
    text_ = reinterpret_cast<const char16_t*>(copy);
    return EFI_SUCCESS;
}

void load_option_unwrap(const void** options, uint32_t* size)
{
    if (!*options)
        return;
    // Nothing is changed until all checks pass. Plain text tends to fail early: "ro" reads as
    // attributes 0x006F0072, which has unknown bits.
    ByteView view(*options, *size);
    uint32_t attributes;
    uint16_t file_path_length;
    if (!view.read(0, &attributes) || !view.read(4, &file_path_length) || (attributes & ~LOAD_OPTION_ATTRIBUTES_KNOWN))
        return;
    size_t described = description_end(view, LOAD_OPTION_HEAD);
    if (!described)
        return;
    size_t path_end = device_path_end(view, described);
    // The path walked must be as long as the header says. With a description ending at 10 and a
    // lone 4-byte end node, file_path_length must be 4; of 20 bytes, the 6 from offset 14 are
    // OptionalData.
    if (!path_end || path_end - described != file_path_length)
        return;

    *options = path_end == view.size ? nullptr : view.data + path_end;
    *size = static_cast<uint32_t>(view.size - path_end);
    if (!load_option_warned_descriptor) {
        load_option_warned_descriptor = true;
        stub_print(STUB_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!load_option_warned_workaround) {
        load_option_warned_workaround = true;
        stub_print(STUB_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
}

EFI_STATUS stub_options_parse(const char* cmdline, stub_options* options)
{
    if (!cmdline)
        return EFI_SUCCESS;
    // The walk runs on a copy, so the caller's line stays as it was whatever happens to the
    // buffer.
    size_t length = text_length_within(cmdline, COMMAND_LINE_MAX);
    char* copy = nullptr;
    EFI_STATUS status = pool_alloc(EfiLoaderData, length + 1, &copy);
    if (status != EFI_SUCCESS)
        return status;
    OVLAN_LIBC(memcpy)(copy, cmdline, length);
    copy[length] = '\0';

    param_walk(copy, [options](const char* param, const char* value) {
        if (text_equals(param, "nokaslr")) {
            options->nokaslr = true;
        } else if (text_equals(param, "quiet")) {
            options->log_level = 4;
        } else if (text_equals(param, "noinitrd")) {
            options->noinitrd = true;
        } else if (text_equals(param, "no5lvl")) {
            options->no5lvl = true;
        } else if (text_equals(param, "mem_encrypt") && value) {
            // A value with neither word keeps the earlier setting.
            if (option_list_contains(value, "on"))
                options->mem_encrypt = 1;
            else if (option_list_contains(value, "off"))
                options->mem_encrypt = -1;
        } else if (text_equals(param, "efi") && value) {
            apply_efi_words(value, options);
        } else if (text_equals(param, "video") && value && text_starts_with(value, "efifb:")) {
            efifb_option_parse(value + 6, &options->graphics_request);
        }
        return true;
    });
    bs::free_pool(copy);
    return EFI_SUCCESS;
}

void stub_options_publish(const stub_options& options)
{
    stub_log_level_set(options.log_level);
    // e820_type_of asks for this while the e820 table is built, so it has to be set before
    // exit_boot.
    soft_reserve_set(!options.nosoftreserve);
}
