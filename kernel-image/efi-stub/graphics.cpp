/*
 * Chooses a graphics output device, puts it in the requested mode and describes the resulting
 * frame buffer in screen_info; it also offers a key wait with a timeout. gop_screen_setup drives
 * the path: gop_choose picks the device, mode_choose turns the request into a mode number, and
 * screen_info_fill reads the mode record after any switch. Searches over modes share
 * gop_mode_search, which frees each information buffer the firmware hands out. A request by number
 * or resolution that cannot be met keeps the current mode.
 */
#include "graphics.h"

#include <efi/guids.h>

#include "efi32.h"
#include "firmware.h"
#include "helpers.h"
#include "print.h"

namespace {

// Ten seconds in microseconds, the unit that both console_key_wait and bs::stall take.
constexpr uint64_t LIST_KEY_WAIT_US = 10000000;

// A graphics output protocol and its mode record in the running firmware's layout.
struct gop {
    // Null stands for no device chosen.
    void* protocol;

    // The record is looked up on each access, so values read after set() describe the new mode.
    // The accessors that go through it without a check rely on gop_usable having seen a record.
    uint64_t mode_record() const
    {
        return FW_FIELD(protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL, EFI_GRAPHICS_OUTPUT_PROTOCOL32, Mode);
    }
    uint32_t max_mode() const
    {
        return static_cast<uint32_t>(
            FW_FIELD(mode_record(), EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE32, MaxMode));
    }
    uint32_t current() const
    {
        return static_cast<uint32_t>(
            FW_FIELD(mode_record(), EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE32, Mode));
    }
    // The current mode's information, or null when the firmware shows none.
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* current_info() const
    {
        uint64_t record = mode_record();
        if (!record)
            return nullptr;
        return reinterpret_cast<const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
            FW_FIELD(record, EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE32, Info));
    }
    uint64_t frame_buffer() const
    {
        return FW_FIELD(mode_record(), EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE32,
                        FrameBufferBase);
    }
    EFI_STATUS query(uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) const
    {
        UINTN size = 0;
        *info = nullptr;
        // The firmware allocates *info from pool and the caller must free it. Clearing it
        // beforehand lets callers run the same cleanup after a failure.
        return fw::call(FW_FN(protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL, EFI_GRAPHICS_OUTPUT_PROTOCOL32, QueryMode),
                        static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(protocol), mode, fw::out32(&size),
                        fw::out32(info));
    }
    EFI_STATUS set(uint32_t mode) const
    {
        return fw::call(FW_FN(protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL, EFI_GRAPHICS_OUTPUT_PROTOCOL32, SetMode),
                        static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(protocol), mode);
    }
};

bool pixel_format_usable(uint32_t format)
{
    // As a signed number, a value from 0x80000000 up turns negative and fails the lower bound.
    // PixelBltOnly lies above PixelBitMask and is refused, since it offers no linear frame buffer.
    int32_t f = static_cast<int32_t>(format);
    return f >= static_cast<int32_t>(PixelRedGreenBlueReserved8BitPerColor) && f <= static_cast<int32_t>(PixelBitMask);
}

int highest_bit(uint32_t v)
{
    // The count-leading-zeros builtin is undefined for 0, as is the trailing one in lowest_bit, so
    // callers rule out an empty mask first.
    return 31 - __builtin_clz(v);
}

int lowest_bit(uint32_t v)
{
    return __builtin_ctz(v);
}

// Size and lowest position of a colour field.
void mask_span(uint32_t mask, uint8_t* size, uint8_t* pos)
{
    // Example: mask 0x00FF0000 has lowest bit 16 and highest bit 23, giving position 16 and size
    // 8. An empty mask has to leave before the bit helpers run.
    if (!mask) {
        *size = *pos = 0;
        return;
    }
    *pos = static_cast<uint8_t>(lowest_bit(mask));
    *size = static_cast<uint8_t>(highest_bit(mask) + 1 - lowest_bit(mask));
}

// The first mode, in mode-number order, that test(info, mode) stops at, else
// fallback. Modes whose information cannot be had are passed over.
template <class Test> uint32_t gop_mode_search(const gop& g, Test&& test, uint32_t fallback)
{
    uint32_t max = g.max_mode();
    for (uint32_t mode = 0; mode < max; mode++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
        EFI_STATUS status = g.query(mode, &info);
        if (status != EFI_SUCCESS) {
            pool_free_if_set(reinterpret_cast<void* const*>(&info));
            continue;
        }
        // info is freed right after the test, so a test must copy what it wants to keep.
        bool stop = test(*info, mode);
        pool_free_if_set(reinterpret_cast<void* const*>(&info));
        if (stop)
            return mode;
    }
    return fallback;
}

bool gop_mode_matches_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info, const efifb_request& request)
{
    // A pixel_format of -1 and a depth of 0 in the request mean that any value will do; width and
    // height must match exactly.
    return pixel_format_usable(info.PixelFormat) && info.HorizontalResolution == request.width &&
           info.VerticalResolution == request.height &&
           (request.pixel_format == -1 || request.pixel_format == static_cast<int32_t>(info.PixelFormat)) &&
           (request.depth == 0 || request.depth == gop_pixel_bits(info));
}

const char* pixel_format_name(uint32_t format)
{
    switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
        return "bgr";
    case PixelBitMask:
        // The name is empty because gop_mode_print writes the bit depth in its place.
        return "";
    case PixelBltOnly:
        return "blt";
    default:
        return "xxx";
    }
}

bool gop_mode_print(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info, uint32_t mode, uint32_t current)
{
    // By printf's rules a zero printed with precision 0 gives no characters, so a mode reads
    // 1024x768-rgb, while a bit-mask one reads 1024x768-32.
    uint8_t depth = info.PixelFormat == PixelBitMask ? gop_pixel_bits(info) : 0;
    stub_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ',
               pixel_format_usable(info.PixelFormat) ? ' ' : '-', info.HorizontalResolution, info.VerticalResolution,
               pixel_format_name(info.PixelFormat), depth);
    // False keeps the search going, so one pass prints every mode that can be queried.
    return false;
}

void modes_list(const gop& g)
{
    uint32_t current = g.current();
    stub_print("Available graphics modes are 0-%u\n", g.max_mode() - 1);
    stub_output_utf8("  * = current mode\n  - = unusable mode\n");
    // The search is run for its printing; the mode number it returns is not needed.
    gop_mode_search(
        g, [current](const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info, uint32_t mode) {
            return gop_mode_print(info, mode, current);
        },
        current);
    stub_output_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    EFI_STATUS status = console_key_wait(LIST_KEY_WAIT_US, &key);
    // A timeout is a normal end to the wait. On other failures, such as a missing console input,
    // the stall keeps the list on screen for the same time.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_print(STUB_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        bs::stall(LIST_KEY_WAIT_US);
    }
}

uint32_t mode_by_number(const gop& g, uint32_t wanted)
{
    uint32_t current = g.current();
    // The current mode is accepted without a query, so asking for it cannot fail.
    if (wanted == current)
        return current;
    if (wanted >= g.max_mode()) {
        stub_print(STUB_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    // target changes only after the query and the format check succeed; each error below falls
    // back to the current mode.
    uint32_t target = current;
    if (g.query(wanted, &info) != EFI_SUCCESS)
        stub_print(STUB_ERROR "ERROR: Couldn't get mode information\n");
    else if (!pixel_format_usable(info->PixelFormat))
        stub_print(STUB_ERROR "ERROR: Invalid PixelFormat\n");
    else
        target = wanted;
    // Reached on success and failure alike, so the buffer is released either way.
    pool_free_if_set(reinterpret_cast<void* const*>(&info));
    return target;
}

uint32_t mode_by_resolution(const gop& g, const efifb_request& request)
{
    uint32_t current = g.current();
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = g.current_info();
    // A current mode that already fits wins over earlier matches in the list, which avoids a
    // needless mode switch.
    if (info && gop_mode_matches_request(*info, request))
        return current;
    // When nothing matches, the current mode is returned without a message.
    return gop_mode_search(
        g, [&request](const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& mode_info, uint32_t) {
            return gop_mode_matches_request(mode_info, request);
        },
        current);
}

// The largest area, then the larger depth; the earlier mode wins full ties.
uint32_t mode_auto(const gop& g)
{
    struct {
        uint32_t mode, area;
        // Zero area lets the first usable mode with any pixels take the lead. If no mode
        // qualifies, mode 0 is the answer.
        uint8_t depth;
    } best = {0, 0, 0};
    gop_mode_search(
        g, [&best](const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info, uint32_t mode) {
            if (!pixel_format_usable(info.PixelFormat))
                return false;
            uint32_t area = info.HorizontalResolution * info.VerticalResolution;
            uint8_t depth = gop_pixel_bits(info);
            // Example: 1920x1080 has 2073600 pixels and beats 1600x1200 with 1920000, whatever
            // their depths. Strict comparisons keep the earlier mode on a tie.
            if (area > best.area || (area == best.area && depth > best.depth))
                best = {mode, area, depth};
            // The best mode is known only after the last one, so the search is not stopped early.
            return false;
        },
        0);
    return best.mode;
}

uint32_t mode_choose(const gop& g, const efifb_request& request)
{
    switch (request.kind) {
    case EFIFB_REQUEST_MODE:
        return mode_by_number(g, request.mode);
    case EFIFB_REQUEST_RESOLUTION:
        return mode_by_resolution(g, request);
    case EFIFB_REQUEST_AUTO:
        return mode_auto(g);
    case EFIFB_REQUEST_LIST:
        modes_list(g);
        // Listing changes nothing: the setup goes on with the mode already set.
        return g.current();
    default:
        return g.current();
    }
}

bool gop_usable(const gop& g)
{
    // Asked when choosing a device and again after a mode switch, because screen_info_fill
    // dereferences this information unchecked.
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = g.current_info();
    return info && pixel_format_usable(info->PixelFormat);
}

// The first usable device that is also the console-output device, else the
// first usable one.
EFI_STATUS gop_choose(gop* chosen)
{
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    EFI_STATUS status =
        bs::locate_handle_buffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
    if (status != EFI_SUCCESS)
        return status;
    gop first{nullptr};
    for (UINTN i = 0; i < count; i++) {
        EFI_HANDLE handle = handle_at(handles, i);
        gop candidate{nullptr};
        if (bs::handle_protocol(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &candidate.protocol) != EFI_SUCCESS ||
            !candidate.protocol || !gop_usable(candidate))
            continue;
        void* console = nullptr;
        // Only the status matters: success means that the handle also carries the console-output
        // tag. The interface pointer is not used.
        if (bs::handle_protocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS) {
            // Replaces a usable device found earlier, because the console's device takes
            // precedence.
            first = candidate;
            break;
        }
        if (!first.protocol)
            first = candidate;
    }
    // This frees the handle array alone; the protocol pointer kept in first belongs to the
    // firmware and stays valid.
    pool_free_if_set(reinterpret_cast<void* const*>(&handles));
    if (!first.protocol)
        return EFI_NOT_FOUND;
    *chosen = first;
    return EFI_SUCCESS;
}

void screen_info_fill(screen_info* si, const gop& g)
{
    // The caller must have checked gop_usable, or this could dereference null.
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *g.current_info();
    uint64_t base = g.frame_buffer();
    si->orig_video_isVGA = VIDEO_TYPE_EFI;
    si->lfb_width = static_cast<uint16_t>(info.HorizontalResolution);
    si->lfb_height = static_cast<uint16_t>(info.VerticalResolution);
    // The address is split in two: 0x4C0000000 gives lfb_base 0xC0000000 and ext_lfb_base 4, and
    // the capability bit below tells readers to use the upper half.
    si->lfb_base = static_cast<uint32_t>(base);
    si->ext_lfb_base = static_cast<uint32_t>(base >> 32);
    if (base >> 32)
        si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
    si->pages = 1;

    uint32_t depth;
    if (info.PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK& m = info.PixelInformation;
        mask_span(m.RedMask, &si->red_size, &si->red_pos);
        mask_span(m.GreenMask, &si->green_size, &si->green_pos);
        mask_span(m.BlueMask, &si->blue_size, &si->blue_pos);
        mask_span(m.ReservedMask, &si->rsvd_size, &si->rsvd_pos);
        // The depth is the sum of the field sizes, so bits that no mask covers are not counted.
        depth = si->red_size + si->green_size + si->blue_size + si->rsvd_size;
        // Rows may be padded, so the length comes from PixelsPerScanLine and not from the width.
        // At 32 bits, 1920 pixels per line make 7680 bytes.
        si->lfb_linelength = static_cast<uint16_t>(depth * info.PixelsPerScanLine / 8);
    } else {
        bool rgb = info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
        // In the RGB format red is the lowest byte of the pixel; in BGR blue is, so the two
        // positions swap while green stays at 8.
        si->red_pos = rgb ? 0 : 16;
        si->green_pos = 8;
        si->blue_pos = rgb ? 16 : 0;
        si->rsvd_pos = 24;
        depth = 32;
        si->lfb_linelength = static_cast<uint16_t>(4 * info.PixelsPerScanLine);
    }
    si->lfb_depth = static_cast<uint16_t>(depth);
    // Size in bytes including row padding: 7680 bytes by 1080 rows is 8294400.
    si->lfb_size = static_cast<uint32_t>(si->lfb_linelength) * si->lfb_height;
    si->capabilities |= VIDEO_CAPABILITY_SKIP_QUIRKS;
}

}  // namespace

uint8_t gop_pixel_bits(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info)
{
    if (info.PixelFormat != PixelBitMask)
        return 32;
    const EFI_PIXEL_BITMASK& m = info.PixelInformation;
    // Joining the masks measures the whole span of used bits, gaps included. Masks 0xF800, 0x07E0
    // and 0x001F join to 0xFFFF, which gives 16.
    uint32_t all = m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask;
    // Without any mask there is no width to report, and the bit helpers must not see 0.
    if (!all)
        return 0;
    return static_cast<uint8_t>(highest_bit(all) + 1 - lowest_bit(all));
}

EFI_STATUS gop_screen_setup(screen_info* si, const efifb_request& request)
{
    gop g{nullptr};
    EFI_STATUS status = gop_choose(&g);
    if (status != EFI_SUCCESS)
        return status;

    uint32_t target = mode_choose(g, request);
    // A failed switch is reported but not fatal: the description below is taken from whatever mode
    // the device is then in.
    if (target != g.current() && g.set(target) != EFI_SUCCESS)
        stub_print(STUB_ERROR "ERROR: Failed to set requested mode\n");
    // A firmware that lost its mode information on the way leaves no frame buffer to describe.
    if (!gop_usable(g))
        return EFI_NOT_FOUND;
    // si is written only here, so on the error returns the caller's screen_info is unchanged.
    screen_info_fill(si, g);
    return EFI_SUCCESS;
}

EFI_STATUS console_key_wait(uint64_t timeout_us, EFI_INPUT_KEY* key)
{
    uint64_t con_in = st_con_in();
    // Without console input there is nothing to wait on, and modes_list then falls back to a plain
    // stall.
    if (!con_in)
        return EFI_UNSUPPORTED;
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = bs::create_event(EVT_TIMER, TPL_APPLICATION, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // Timer units are 100 ns, ten to the microsecond: 10000000 us becomes 100000000 units.
    status = bs::set_timer(timer, TimerRelative, timeout_us * 10);
    if (status == EFI_SUCCESS) {
        // The order matters: index 0 means a key and index 1 the timer, and the code after the
        // wait tells them apart by that index.
        EFI_EVENT events[2] = {
            reinterpret_cast<EFI_EVENT>(
                FW_FIELD(con_in, EFI_SIMPLE_TEXT_INPUT_PROTOCOL, EFI_SIMPLE_TEXT_INPUT_PROTOCOL32, WaitForKey)),
            timer};
        UINTN index = 0;
        status = bs::wait_for_event(2, events, &index);
        if (status == EFI_SUCCESS && index == 0)
            status = fw::call(
                FW_FN(con_in, EFI_SIMPLE_TEXT_INPUT_PROTOCOL, EFI_SIMPLE_TEXT_INPUT_PROTOCOL32, ReadKeyStroke),
                reinterpret_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(con_in), key);
        else if (status == EFI_SUCCESS)
            status = EFI_TIMEOUT;
    }
    // Runs on every path once the timer exists. The result of closing is dropped so that the
    // caller gets the status of the wait or the key read.
    bs::close_event(timer);
    return status;
}
