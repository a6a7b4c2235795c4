#pragma once
// EFI_GRAPHICS_OUTPUT_PROTOCOL over a screen in memory: one mode of the size the test
// chooses, Blt with the bounds checks UEFI asks for, a record of every Blt, and
// the console-control protocol that older firmware uses to switch its console between
// text and graphics.

#include <stdint.h>

#include <vector>

#include "efi/protocols/console_control.h"
#include "efi/protocols/graphics_output.h"
#include "fake_firmware/firmware.h"

namespace fake_firmware {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

struct BltCall {
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation;
    UINTN source_x, source_y, destination_x, destination_y, width, height;
    EFI_STATUS status;
};

class Screen : public Module {
public:
    explicit Screen(FakeFirmware& fw);
    // On a new handle; the screen starts as `initial` everywhere.
    EFI_GRAPHICS_OUTPUT_PROTOCOL* install(UINT32 width, UINT32 height, Pixel initial = {});
    EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol() { return &self_.protocol; }

    UINT32 width() const { return info_.HorizontalResolution; }
    UINT32 height() const { return info_.VerticalResolution; }
    const Pixel& at(UINT32 x, UINT32 y) const { return screen_[size_t{y} * width() + x]; }
    Pixel& at(UINT32 x, UINT32 y) { return screen_[size_t{y} * width() + x]; }
    const std::vector<BltCall>& blts() const { return blts_; }

    EFI_STATUS blt(Pixel* buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN source_x, UINTN source_y,
                   UINTN destination_x, UINTN destination_y, UINTN width, UINTN height, UINTN delta);

private:
    bool fits(UINTN x, UINTN y, UINTN w, UINTN h) const;
    struct Self {
        EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
        Screen* owner;
    };
    Self self_;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
    std::vector<Pixel> screen_;
    std::vector<BltCall> blts_;

    friend Screen& screen_from(EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol);
};

class ConsoleControl : public Module {
public:
    explicit ConsoleControl(FakeFirmware& fw);
    // On a new handle, in the given mode.
    EFI_CONSOLE_CONTROL_PROTOCOL* install(EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText);

    EFI_CONSOLE_CONTROL_SCREEN_MODE mode() const { return mode_; }
    // Every mode SetMode was asked for, in order.
    const std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>& sets() const { return sets_; }

    EFI_STATUS get_mode(EFI_CONSOLE_CONTROL_SCREEN_MODE* mode, BOOLEAN* gop_uga_exists, BOOLEAN* std_in_locked);
    EFI_STATUS set_mode(EFI_CONSOLE_CONTROL_SCREEN_MODE mode);

private:
    struct Self {
        EFI_CONSOLE_CONTROL_PROTOCOL protocol;
        ConsoleControl* owner;
    };
    Self self_;
    EFI_CONSOLE_CONTROL_SCREEN_MODE mode_ = EfiConsoleControlScreenText;
    std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> sets_;

    friend ConsoleControl& console_control_from(EFI_CONSOLE_CONTROL_PROTOCOL* protocol);
};

}  // namespace fake_firmware
