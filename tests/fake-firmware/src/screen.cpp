/*
 * Emulates a graphics output with a single mode and a console-control protocol, both backed by
 * plain memory. The protocol functions check their arguments and pass the work to the owning
 * object, found through the Self structure around the protocol. The pixel vector doubles as the
 * linear framebuffer, so direct writes and Blt calls act on the same data. Blits and console mode
 * changes are also logged with their arguments for tests to inspect. Each object must be installed
 * before clients can locate its protocol.
 */
#include "fake_firmware/screen.h"

#include <string.h>

#include "efi/guids.h"

namespace fake_firmware {

// Needs the protocol to be at the start of Self, and a pointer to the embedded original. A copy of
// the protocol structure made by a client would lead to a wrong owner.
Screen& screen_from(EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol) {
    return *reinterpret_cast<Screen::Self*>(protocol)->owner;
}

ConsoleControl& console_control_from(EFI_CONSOLE_CONTROL_PROTOCOL* protocol) {
    return *reinterpret_cast<ConsoleControl::Self*>(protocol)->owner;
}

namespace {

const Service kQueryMode{"Gop.QueryMode", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kSetMode{"Gop.SetMode", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kBlt{"Gop.Blt", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kGetConsoleMode{"ConsoleControl.GetMode", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kSetConsoleMode{"ConsoleControl.SetMode", Category::Boot, true, EFI_UNSUPPORTED};
const Service kLockStdIn{"ConsoleControl.LockStdIn", Category::Boot, true, EFI_UNSUPPORTED};

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
    FAKE_FW_ENTER(kQueryMode);
    // Mode 0 is the single mode, which agrees with MaxMode being 1.
    if (!This || !SizeOfInfo || !Info || ModeNumber != 0)
        return EFI_INVALID_PARAMETER;
    void* copy = nullptr;
    // UEFI hands this structure to the caller, who frees it from pool, so it comes from the
    // tracked allocator. The return address tells that allocator which code asked for it.
    EFI_STATUS err = active().memory().allocate_pool(EfiBootServicesData, sizeof(**Info), &copy,
                                                     __builtin_return_address(0));
    if (err != EFI_SUCCESS)
        return err;
    // A copy keeps the caller from changing the live mode data through the result.
    memcpy(copy, This->Mode->Info, sizeof(**Info));
    *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(copy);
    *SizeOfInfo = sizeof(**Info);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber) {
    FAKE_FW_ENTER(kSetMode);
    if (!This)
        return EFI_INVALID_PARAMETER;
    // Mode 0 is already in force, so selecting it succeeds without touching any state.
    return ModeNumber == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI gop_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                          UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
    FAKE_FW_ENTER(kBlt);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return screen_from(This).blt(BltBuffer, BltOperation, SourceX, SourceY, DestinationX, DestinationY, Width,
                                   Height, Delta);
}

EFI_STATUS EFIAPI cc_get_mode(EFI_CONSOLE_CONTROL_PROTOCOL* This, EFI_CONSOLE_CONTROL_SCREEN_MODE* Mode,
                              BOOLEAN* GopUgaExists, BOOLEAN* StdInLocked) {
    FAKE_FW_ENTER(kGetConsoleMode);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return console_control_from(This).get_mode(Mode, GopUgaExists, StdInLocked);
}

EFI_STATUS EFIAPI cc_set_mode(EFI_CONSOLE_CONTROL_PROTOCOL* This, EFI_CONSOLE_CONTROL_SCREEN_MODE Mode) {
    FAKE_FW_ENTER(kSetConsoleMode);
    if (!This)
        return EFI_INVALID_PARAMETER;
    return console_control_from(This).set_mode(Mode);
}

EFI_STATUS EFIAPI cc_lock_std_in(EFI_CONSOLE_CONTROL_PROTOCOL* This, const CHAR16* Password) {
    FAKE_FW_ENTER(kLockStdIn);
    return EFI_UNSUPPORTED;
}

}  // namespace

// The protocol, mode and info structures point at each other and back to this object, so it must
// stay at one address once constructed. Resolution and framebuffer fields are filled in by
// install.
Screen::Screen(FakeFirmware& fw) : Module(fw) {
    self_.owner = this;
    self_.protocol = EFI_GRAPHICS_OUTPUT_PROTOCOL{gop_query_mode, gop_set_mode, gop_blt, &mode_};
    info_.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    mode_.MaxMode = 1;
    mode_.Mode = 0;
    mode_.Info = &info_;
    mode_.SizeOfInfo = sizeof(info_);
}

EFI_GRAPHICS_OUTPUT_PROTOCOL* Screen::install(UINT32 width, UINT32 height, Pixel initial) {
    info_.HorizontalResolution = width;
    info_.VerticalResolution = height;
    // No padding at the end of a line, so a pixel's index is y * width + x. The copy in blt relies
    // on this.
    info_.PixelsPerScanLine = width;
    // Widening before the multiplication avoids a 32-bit overflow: 65536 by 65536 would otherwise
    // come out as 0.
    screen_.assign(size_t{width} * height, initial);
    // Taken after assign, which may move the storage. Anything that resizes screen_ later must
    // refresh base and size too. At 1920 by 1080 with 4-byte pixels the size is 8294400.
    mode_.FrameBufferBase = reinterpret_cast<uintptr_t>(screen_.data());
    mode_.FrameBufferSize = screen_.size() * sizeof(Pixel);
    fw_.protocols().add(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &self_.protocol);
    return &self_.protocol;
}

// Subtracts instead of adding so that huge values cannot wrap around. With a width of 800, x 700
// and w 200 fail because 200 > 100; x 900 is stopped by the first test before 800 - 900 is formed.
// A rectangle that ends exactly at the edge fits.
bool Screen::fits(UINTN x, UINTN y, UINTN w, UINTN h) const {
    return x <= width() && w <= width() - x && y <= height() && h <= height() - y;
}

// Each branch checks just the rectangles that lie on the screen. The size of the caller's buffer
// is not known here, so the caller must provide enough room for the offsets, the height and delta.
EFI_STATUS Screen::blt(Pixel* buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN source_x,
                         UINTN source_y, UINTN destination_x, UINTN destination_y, UINTN w, UINTN h,
                         UINTN delta) {
    EFI_STATUS status = EFI_SUCCESS;
    // Delta is the length of a buffer row in bytes. Zero means rows are packed: a width of 10
    // gives 40 bytes. To address a part of a wider buffer the caller has to pass the real row
    // length.
    UINTN row = delta ? delta : w * sizeof(Pixel);
    // The order matters: the fill and buffer branches below dereference buffer without another
    // test. Copying within the screen does not use it.
    if (!buffer && operation != EfiBltVideoToVideo)
        status = EFI_INVALID_PARAMETER;
    else if (w == 0 || h == 0 || operation >= EfiGraphicsOutputBltOperationMax)
        status = EFI_INVALID_PARAMETER;
    else if (operation == EfiBltVideoFill) {
        // A fill reads one pixel from buffer and repeats it, so source coordinates and delta play
        // no part.
        if (!fits(destination_x, destination_y, w, h))
            status = EFI_INVALID_PARAMETER;
        else
            for (UINTN y = 0; y < h; y++)
                for (UINTN x = 0; x < w; x++)
                    at(destination_x + x, destination_y + y) = *buffer;
    } else if (operation == EfiBltVideoToBltBuffer) {
        if (!fits(source_x, source_y, w, h))
            status = EFI_INVALID_PARAMETER;
        else
            for (UINTN y = 0; y < h; y++) {
                // Rows are stepped in bytes, since delta need not be a multiple of the pixel size.
                // For this operation the destination coordinates refer to the buffer and the
                // source ones to the screen.
                auto* line = reinterpret_cast<Pixel*>(reinterpret_cast<uint8_t*>(buffer) + (destination_y + y) * row);
                for (UINTN x = 0; x < w; x++)
                    line[destination_x + x] = at(source_x + x, source_y + y);
            }
    } else if (operation == EfiBltBufferToVideo) {
        if (!fits(destination_x, destination_y, w, h))
            status = EFI_INVALID_PARAMETER;
        else
            for (UINTN y = 0; y < h; y++) {
                // Here the source coordinates refer to the buffer. With delta 400 and source_y 2,
                // the second row copied (y = 1) starts at byte 1200.
                auto* line = reinterpret_cast<const Pixel*>(reinterpret_cast<const uint8_t*>(buffer) + (source_y + y) * row);
                for (UINTN x = 0; x < w; x++)
                    at(destination_x + x, destination_y + y) = line[source_x + x];
            }
    } else {
        if (!fits(source_x, source_y, w, h) || !fits(destination_x, destination_y, w, h))
            status = EFI_INVALID_PARAMETER;
        else {
            // Reads from a snapshot so that overlapping areas come out right. Moving three pixels
            // of A B C D one to the right gives A A B C; copying in place from left to right would
            // give A A A A.
            std::vector<Pixel> copy(screen_);
            for (UINTN y = 0; y < h; y++)
                for (UINTN x = 0; x < w; x++)
                    at(destination_x + x, destination_y + y) = copy[(source_y + y) * width() + source_x + x];
        }
    }
    // Branches set status instead of returning, so that refused blits reach this log as well.
    blts_.push_back(BltCall{operation, source_x, source_y, destination_x, destination_y, w, h, status});
    return status;
}

ConsoleControl::ConsoleControl(FakeFirmware& fw) : Module(fw) {
    self_.owner = this;
    self_.protocol = EFI_CONSOLE_CONTROL_PROTOCOL{cc_get_mode, cc_set_mode, cc_lock_std_in};
}

// Sets the starting mode before the protocol becomes visible. Every call adds a new handle, since
// a null handle is passed.
EFI_CONSOLE_CONTROL_PROTOCOL* ConsoleControl::install(EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
    mode_ = mode;
    fw_.protocols().add(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &self_.protocol);
    return &self_.protocol;
}

EFI_STATUS ConsoleControl::get_mode(EFI_CONSOLE_CONTROL_SCREEN_MODE* mode, BOOLEAN* gop_uga_exists,
                                    BOOLEAN* std_in_locked) {
    // The mode is the one required output; the two flags are written if the caller asks for them,
    // with fixed values.
    if (!mode)
        return EFI_INVALID_PARAMETER;
    *mode = mode_;
    if (gop_uga_exists)
        *gop_uga_exists = true;
    if (std_in_locked)
        *std_in_locked = false;
    return EFI_SUCCESS;
}

EFI_STATUS ConsoleControl::set_mode(EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
    // Logged before the range check, so the list holds rejected values too and its last element
    // may differ from mode_.
    sets_.push_back(mode);
    if (mode >= EfiConsoleControlScreenMaxValue)
        return EFI_INVALID_PARAMETER;
    mode_ = mode;
    return EFI_SUCCESS;
}

}  // namespace fake_firmware
