/*
 * Presents configured PCI functions as PCI I/O protocol instances, each backed by a 256-byte
 * configuration space. add() builds a device, fills a few registers and publishes its protocol,
 * and the index it returns selects the device in the other accessors. Protocol calls go back from
 * the This pointer to the device, where reads and writes share one checked path. Successful writes
 * change the space and are also logged for later inspection.
 */
#include "fake_firmware/pci.h"

#include <string.h>

#include "efi/guids.h"

namespace fake_firmware {

// Held through unique_ptr, so the self pointer and the published protocol address stay valid when
// the device vector grows.
struct PciBus::Device {
    struct Self {
        // Must stay the first member: PciBus::from() casts the protocol's address straight to
        // Self.
        EFI_PCI_IO_PROTOCOL protocol;
        Device* device;
    } self;
    PciFunction config;
    std::array<uint8_t, 256> space{};
    EFI_HANDLE handle = nullptr;
    std::vector<PciWrite> writes;
};

namespace {

const Service kPciRead{"PciIo.Pci.Read", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kPciWrite{"PciIo.Pci.Write", Category::Boot, true, EFI_DEVICE_ERROR};
const Service kGetLocation{"PciIo.GetLocation", Category::Boot, true, EFI_UNSUPPORTED};

// Bytes of one element of an access of this width, 0 for widths the fake does not serve.
size_t element_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
    switch (width) {
    case EfiPciIoWidthUint8:
        return 1;
    case EfiPciIoWidthUint16:
        return 2;
    case EfiPciIoWidthUint32:
        return 4;
    default:
        return 0;
    }
}

bool access_fits(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, size_t* bytes) {
    size_t n = element_bytes(width);
    // The zero-width test has to precede the modulo, which would otherwise divide by zero. Capping
    // count at 256 keeps the product below at 1024 bytes or less.
    if (n == 0 || count == 0 || count > 256 || offset % n)
        return false;
    *bytes = n * count;
    // An access may end exactly at the limit: one 32-bit element at 0xFC gives 252 + 4 = 256 and
    // fits, two give 260 and do not. The byte count is already stored here, so callers use it only
    // on true.
    return offset + *bytes <= 256;
}

// A configuration-space access of either direction, after its call was recorded.
EFI_STATUS config_access(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                         VOID* Buffer, bool write) {
    if (!This || !Buffer)
        return EFI_INVALID_PARAMETER;
    PciBus::Device& d = PciBus::from(This);
    size_t bytes = 0;
    if (!access_fits(Width, Offset, Count, &bytes))
        return EFI_UNSUPPORTED;
    // Configured failures come after the argument checks, so a malformed access still reports its
    // own error. A failing write reaches neither the log nor the space.
    if (write ? d.config.write_fails : d.config.read_fails)
        return EFI_DEVICE_ERROR;
    auto* data = static_cast<uint8_t*>(Buffer);
    if (write) {
        d.writes.push_back(PciWrite{Offset, std::vector<uint8_t>(data, data + bytes)});
        // Bytes are stored as given, with no read-only registers or masks, so a later read returns
        // exactly what was written.
        memcpy(d.space.data() + Offset, data, bytes);
    } else {
        memcpy(data, d.space.data() + Offset, bytes);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_config_read(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                  UINTN Count, VOID* Buffer) {
    FAKE_FW_ENTER(kPciRead);
    return config_access(This, Width, Offset, Count, Buffer, false);
}

EFI_STATUS EFIAPI pci_config_write(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                   UINTN Count, VOID* Buffer) {
    FAKE_FW_ENTER(kPciWrite);
    return config_access(This, Width, Offset, Count, Buffer, true);
}

EFI_STATUS EFIAPI pci_get_location(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                   UINTN* DeviceNumber, UINTN* FunctionNumber) {
    FAKE_FW_ENTER(kGetLocation);
    if (!This || !SegmentNumber || !BusNumber || !DeviceNumber || !FunctionNumber)
        return EFI_INVALID_PARAMETER;
    const PciFunction& f = PciBus::from(This).config;
    // Tested before the outputs are filled, so a failing lookup leaves the caller's four variables
    // untouched.
    if (f.location_fails)
        return EFI_UNSUPPORTED;
    *SegmentNumber = f.segment;
    *BusNumber = f.bus;
    *DeviceNumber = f.dev;
    *FunctionNumber = f.function;
    return EFI_SUCCESS;
}

void put16(std::array<uint8_t, 256>& space, size_t at, UINT16 v) {
    memcpy(space.data() + at, &v, 2);
}

}  // namespace

PciBus::PciBus(FakeFirmware& fw) : Module(fw) {}
PciBus::~PciBus() = default;

PciBus::Device& PciBus::from(EFI_PCI_IO_PROTOCOL* protocol) {
    return *reinterpret_cast<Device::Self*>(protocol)->device;
}

size_t PciBus::add(const PciFunction& function) {
    auto d = std::make_unique<Device>();
    d->self.device = d.get();
    d->self.protocol.Pci.Read = pci_config_read;
    d->self.protocol.Pci.Write = pci_config_write;
    d->self.protocol.GetLocation = pci_get_location;
    // RomImage below points into this copy, not into the caller's argument, so the copy has to be
    // made first and its rom must not be resized afterwards.
    d->config = function;
    d->self.protocol.RomSize = function.rom.size();
    d->self.protocol.RomImage = d->config.rom.empty() ? nullptr : d->config.rom.data();
    put16(d->space, 0x00, function.vendor);
    put16(d->space, 0x02, function.device);
    put16(d->space, 0x04, function.command);
    // The word at 0x0A holds the subclass in its low byte and the base class in its high byte, so
    // 0x0300 means base class 3, subclass 0.
    put16(d->space, 0x0A, function.class_word);
    d->handle = fw_.protocols().add(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &d->self.protocol);
    devices_.push_back(std::move(d));
    return devices_.size() - 1;
}

// An index that add() did not return makes at() throw std::out_of_range; the other index-based
// accessors look devices up the same way.
EFI_HANDLE PciBus::handle(size_t function) const {
    return devices_.at(function)->handle;
}

EFI_PCI_IO_PROTOCOL* PciBus::protocol(size_t function) {
    return &devices_.at(function)->self.protocol;
}

// Reads the space directly, without recording a service call or honouring read_fails. The offset
// may be odd but must not exceed 254, since two bytes are copied and only the index is checked.
UINT16 PciBus::config16(size_t function, UINT32 offset) const {
    UINT16 v;
    memcpy(&v, devices_.at(function)->space.data() + offset, 2);
    return v;
}

const std::vector<PciWrite>& PciBus::writes(size_t function) const {
    return devices_.at(function)->writes;
}

bool PciBus::disconnected(size_t function) const {
    for (const auto& c : fw_.protocols().disconnects)
        if (c.controller == devices_.at(function)->handle)
            return true;
    return false;
}

}  // namespace fake_firmware
