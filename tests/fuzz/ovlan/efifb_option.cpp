// The "video=efifb:" option (efi-stub/efifb_option.cpp) and the graphics mode it chooses
// (graphics.cpp): the option's tokens into a request, then the device and mode picked
// among the firmware's, set and described in screen_info.
// Input: one control byte (bit 0: a second graphics device, with the same modes; bit 1:
// the first device is the console-output one; bit 2: the frame buffer lies above 4 GiB;
// bit 3: SetMode fails), a mode count (at most 8), the current mode (taken modulo the
// count), then per mode its width and height (u32), pixel format (s8), four colour
// masks (u32) and pixels per scan line (u32), then the option's value after "efifb:",
// which ends at the input's end or a NUL.
// The request is checked against a reading of the grammar written here apart from the
// stub's: comma-separated tokens, the last valid one wins.
#include <string.h>

#include <string>
#include <vector>

#include <bootproto/boot_params.h>

#include "fake_firmware/graphics.h"
#include "fuzz_input.h"
#include "graphics.h"
#include "numbers.h"
#include "ovlan_firmware.h"

namespace {

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// One token, or nothing when it is no valid one.
bool reference_token(const std::string& t, efifb_request* out)
{
    efifb_request r{};
    if (t == "auto" || t == "list") {
        r.kind = t == "auto" ? EFIFB_REQUEST_AUTO : EFIFB_REQUEST_LIST;
        *out = r;
        return true;
    }
    if (t.rfind("mode=", 0) == 0) {
        const char* end;
        uint64_t mode = parse_unsigned(t.c_str() + 5, &end, 0);
        if (end == t.c_str() + 5 || *end)
            return false;
        r.kind = EFIFB_REQUEST_MODE;
        r.mode = static_cast<uint32_t>(mode);
        *out = r;
        return true;
    }
    if (t.empty() || !digit(t[0]))
        return false;
    size_t x = t.find_first_not_of("0123456789");
    if (x == std::string::npos || t[x] != 'x' || x + 1 >= t.size() || !digit(t[x + 1]))
        return false;
    size_t h_end = t.find_first_not_of("0123456789", x + 1);
    std::string suffix = h_end == std::string::npos ? "" : t.substr(h_end);
    r.kind = EFIFB_REQUEST_RESOLUTION;
    r.width = static_cast<uint32_t>(parse_unsigned(t.c_str(), nullptr, 10));
    r.height = static_cast<uint32_t>(parse_unsigned(t.c_str() + x + 1, nullptr, 10));
    r.pixel_format = -1;
    if (suffix == "-rgb") {
        r.pixel_format = PixelRedGreenBlueReserved8BitPerColor;
    } else if (suffix == "-bgr") {
        r.pixel_format = PixelBlueGreenRedReserved8BitPerColor;
    } else if (suffix.size() > 1 && suffix[0] == '-' && suffix.find_first_not_of("0123456789", 1) == std::string::npos) {
        r.depth = static_cast<uint8_t>(parse_unsigned(suffix.c_str() + 1, nullptr, 10));
    } else if (!suffix.empty()) {
        return false;
    }
    *out = r;
    return true;
}

efifb_request reference_parse(const std::string& value)
{
    efifb_request r{};
    size_t at = 0;
    while (at < value.size()) {
        size_t comma = value.find(',', at);
        std::string token = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        reference_token(token, &r);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return r;
}

bool same(const efifb_request& a, const efifb_request& b)
{
    return a.kind == b.kind && a.mode == b.mode && a.width == b.width && a.height == b.height &&
           a.pixel_format == b.pixel_format && a.depth == b.depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    uint8_t count = in.take<uint8_t>() % 9;
    uint8_t current = count ? in.take<uint8_t>() % count : 0;
    fake_firmware::GopDevice device;
    for (uint8_t i = 0; i < count; i++) {
        fake_firmware::GopMode m{};
        m.width = in.take<uint32_t>();
        m.height = in.take<uint32_t>();
        m.format = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(static_cast<int32_t>(in.take<int8_t>()));
        m.masks.RedMask = in.take<uint32_t>();
        m.masks.GreenMask = in.take<uint32_t>();
        m.masks.BlueMask = in.take<uint32_t>();
        m.masks.ReservedMask = in.take<uint32_t>();
        m.pixels_per_scan_line = in.take<uint32_t>();
        device.modes.push_back(m);
    }
    ByteView text = in.rest();
    std::string value(reinterpret_cast<const char*>(text.data), text.size);
    value = value.c_str();
    std::vector<char> option(value.begin(), value.end());
    option.push_back('\0');

    efifb_request request{};
    efifb_option_parse(option.data(), &request);
    efifb_request want = reference_parse(value);
    if (!same(request, want))
        fuzz_fail("the request differs from the grammar's");

    OvlanFirmware firmware;
    auto& fw = firmware.fw();
    device.current = current;
    device.console_out = control & 2;
    device.frame_buffer = (control & 4) ? 0x123400000ull : 0x80000000;
    device.set_fails = control & 8;
    auto& graphics = fw.module<fake_firmware::Graphics>();
    if (count) {
        graphics.add(device);
        if (control & 1) {
            device.console_out = !device.console_out;
            graphics.add(device);
        }
    }
    screen_info si{};
    EFI_STATUS status = gop_screen_setup(&si, request);
    if (status != EFI_SUCCESS) {
        std::vector<uint8_t> zero(sizeof si, 0);
        if (memcmp(&si, zero.data(), sizeof si) != 0)
            fuzz_fail("screen_info filled without a device");
        return 0;
    }
    if (si.orig_video_isVGA != VIDEO_TYPE_EFI || !(si.capabilities & VIDEO_CAPABILITY_SKIP_QUIRKS))
        fuzz_fail("screen_info does not describe an EFI frame buffer");
    // screen_info describes a mode that is current now on one of the devices.
    bool described = false;
    for (size_t d = 0; d < ((control & 1) ? 2u : 1u); d++) {
        const auto& m = device.modes.at(graphics.current_mode(d));
        described |= si.lfb_width == static_cast<uint16_t>(m.width) && si.lfb_height == static_cast<uint16_t>(m.height);
    }
    if (!described)
        fuzz_fail("screen_info describes no current mode");
    uint64_t base = si.lfb_base | static_cast<uint64_t>(si.ext_lfb_base) << 32;
    if (base != device.frame_buffer || ((base >> 32) != 0) != ((si.capabilities & VIDEO_CAPABILITY_64BIT_BASE) != 0))
        fuzz_fail("the frame buffer's address is not the device's");
    return 0;
}
