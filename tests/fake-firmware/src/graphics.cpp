/*
 * Builds in-memory graphics devices whose protocol tables point at the gop_ functions below, so
 * code under test can query and switch modes without a display. Graphics::add creates a Device,
 * fills its mode and info blocks from the fake firmware's memory and publishes the protocol on a
 * new handle. Calls then arrive with a bare protocol pointer, which Graphics::from turns back into
 * the Device. A successful mode switch rewrites the two shared blocks in place, so a caller
 * holding the Mode pointer sees the new mode at once.
 */
#include "fake_firmware/graphics.h"

#include <string.h>

#include "efi/guids.h"

namespace fake_firmware {

struct Graphics::Device {
    // The protocol must stay the first member: Graphics::from casts the pointer it gets from a
    // caller straight to Self and reads the device pointer behind it.
    struct Self {
        EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
        Device* device;
    } self;
    GopDevice config;
    EFI_HANDLE handle = nullptr;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = nullptr;  // firmware memory, as the Info block it points to
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    std::vector<UINT32> set_calls;

    // Callers check the number first, because at() throws for a mode that is not configured. A
    // pixels_per_scan_line of 0 means the line is as long as the mode is wide.
    void show(UINT32 number) {
        const GopMode& m = config.modes.at(number);
        *info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION{0, m.width, m.height, m.format, m.masks,
                                                     m.pixels_per_scan_line ? m.pixels_per_scan_line : m.width};
        mode->Mode = number;
        // With 800 by 600 pixels, no padding and a format other than PixelBitMask, the size
        // becomes 800 * 600 * 4 = 1920000 bytes; PixelBitMask halves it to 960000.
        UINT32 bytes_per_pixel = m.format == PixelBitMask ? 2 : 4;
        mode->FrameBufferSize = static_cast<UINTN>(info->PixelsPerScanLine) * m.height * bytes_per_pixel;
    }
};

namespace {

const Service kQueryMode{"Gop.QueryMode", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kSetMode{"Gop.SetMode", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kBlt{"Gop.Blt", Category::Boot, true, EFI_DEVICE_ERROR};

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
    FAKE_FW_ENTER(kQueryMode);
    if (!This || !SizeOfInfo || !Info)
        return EFI_INVALID_PARAMETER;
    Graphics::Device& d = Graphics::from(This);
    if (ModeNumber >= d.config.modes.size())
        return EFI_INVALID_PARAMETER;
    if (d.config.query_fails.count(ModeNumber))
        return EFI_DEVICE_ERROR;
    const GopMode& m = d.config.modes[ModeNumber];
    void* block = nullptr;
    // Each query hands out a new pool block that the caller has to free. The return address is
    // recorded with it, so a block that is left over shows up as a leak of that caller.
    EFI_STATUS err = active().memory().allocate_pool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION),
                                                     &block, __builtin_return_address(0));
    if (err != EFI_SUCCESS)
        return err;
    auto* info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
    *info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION{0, m.width, m.height, m.format, m.masks,
                                                 m.pixels_per_scan_line ? m.pixels_per_scan_line : m.width};
    *SizeOfInfo = sizeof *info;
    *Info = info;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber) {
    FAKE_FW_ENTER(kSetMode);
    if (!This)
        return EFI_INVALID_PARAMETER;
    Graphics::Device& d = Graphics::from(This);
    // Recorded before any check of the number, so set_mode_calls also lists the attempts that were
    // refused.
    d.set_calls.push_back(ModeNumber);
    if (ModeNumber >= d.config.modes.size())
        return EFI_UNSUPPORTED;
    if (d.config.set_fails)
        return EFI_DEVICE_ERROR;
    d.show(ModeNumber);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN) {
    FAKE_FW_ENTER(kBlt);
    active().calls().note_unsupported();
    return EFI_UNSUPPORTED;
}

}  // namespace

Graphics::Graphics(FakeFirmware& fw) : Module(fw) {}

Graphics::~Graphics() {
    for (auto& d : devices_) {
        fw_.memory().firmware_free(d->info);
        fw_.memory().firmware_free(d->mode);
    }
}

// Works only for protocols that add() created, since the cast relies on the surrounding Self.
Graphics::Device& Graphics::from(EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol) {
    return *reinterpret_cast<Device::Self*>(protocol)->device;
}

size_t Graphics::add(const GopDevice& config) {
    auto d = std::make_unique<Device>();
    // The back pointer stays valid when the unique_ptr moves into devices_, because the Device
    // itself does not move.
    d->self = {EFI_GRAPHICS_OUTPUT_PROTOCOL{gop_query_mode, gop_set_mode, gop_blt, nullptr}, d.get()};
    d->config = config;
    d->mode = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE*>(
        fw_.memory().firmware_allocate(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE)));
    d->info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
        fw_.memory().firmware_allocate(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
    d->mode->MaxMode = static_cast<UINT32>(config.modes.size());
    d->mode->Info = d->info;
    d->mode->SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    d->mode->FrameBufferBase = config.frame_buffer;
    // An out-of-range current mode leaves both blocks as allocated, that is zeroed, apart from the
    // fields set above.
    if (config.current < config.modes.size())
        d->show(config.current);
    d->self.protocol.Mode = d->mode;
    // A null handle asks for a new one; the console marker below goes on that same handle.
    d->handle = fw_.protocols().add(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &d->self.protocol);
    if (config.console_out)
        fw_.protocols().add(d->handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    devices_.push_back(std::move(d));
    return devices_.size() - 1;
}

EFI_HANDLE Graphics::handle(size_t device) const {
    return devices_.at(device)->handle;
}

EFI_GRAPHICS_OUTPUT_PROTOCOL* Graphics::protocol(size_t device) {
    return &devices_.at(device)->self.protocol;
}

UINT32 Graphics::current_mode(size_t device) const {
    return devices_.at(device)->mode->Mode;
}

const std::vector<UINT32>& Graphics::set_mode_calls(size_t device) const {
    return devices_.at(device)->set_calls;
}

}  // namespace fake_firmware
