#pragma once
// Graphics output devices: each an EFI_GRAPHICS_OUTPUT_PROTOCOL on a handle of its own
// (optionally tagged as the console-output device) with the modes the test lists.
// QueryMode hands out pool blocks the caller must free; SetMode switches the mode record
// the protocol shows. Calls are recorded ("Gop.QueryMode", "Gop.SetMode") and can fail
// by injection, or for chosen modes.

#include <stdint.h>

#include <memory>
#include <set>
#include <vector>

#include "efi/protocols/graphics_output.h"
#include "fake_firmware/firmware.h"

namespace fake_firmware {

struct GopMode {
    UINT32 width;
    UINT32 height;
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
    EFI_PIXEL_BITMASK masks = {};           // for PixelBitMask
    UINT32 pixels_per_scan_line = 0;        // 0: the width
};

struct GopDevice {
    std::vector<GopMode> modes;
    UINT32 current = 0;
    EFI_PHYSICAL_ADDRESS frame_buffer = 0x80000000;
    bool console_out = false;               // carries EFI_CONSOLE_OUT_DEVICE_GUID
    std::set<UINT32> query_fails;           // QueryMode of these modes answers EFI_DEVICE_ERROR
    bool set_fails = false;                 // SetMode answers EFI_DEVICE_ERROR
};

class Graphics : public Module {
public:
    explicit Graphics(FakeFirmware& fw);
    ~Graphics() override;

    // Installs a device on a new handle; returns its index.
    size_t add(const GopDevice& device);
    EFI_HANDLE handle(size_t device) const;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol(size_t device);
    UINT32 current_mode(size_t device) const;
    // The modes SetMode was asked for, in order.
    const std::vector<UINT32>& set_mode_calls(size_t device) const;

    struct Device;
    static Device& from(EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol);

private:
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace fake_firmware
