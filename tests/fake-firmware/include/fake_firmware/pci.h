#pragma once
// PCI functions behind EFI_PCI_IO_PROTOCOL, one handle each: a 256-byte configuration
// space the test fills (vendor, device, class, command, ...), a location and an optional
// option ROM. Pci.Read and Pci.Write work on the configuration space (8-, 16- and 32-bit,
// any count); every write is recorded. Calls are "PciIo.Pci.Read", "PciIo.Pci.Write" and
// "PciIo.GetLocation"; DisconnectController calls land in the protocol database.

#include <stdint.h>

#include <array>
#include <memory>
#include <vector>

#include "efi/protocols/pci_io.h"
#include "fake_firmware/firmware.h"

namespace fake_firmware {

struct PciFunction {
    UINT16 vendor = 0x1AF4;
    UINT16 device = 0x1000;
    UINT16 class_word = 0x0200;         // base class << 8 | sub-class (0x0200: Ethernet)
    UINT16 command = 0x0007;            // I/O, memory, bus master
    UINTN segment = 0, bus = 0, dev = 3, function = 0;
    std::vector<uint8_t> rom;
    bool read_fails = false;            // Pci.Read answers EFI_DEVICE_ERROR
    bool write_fails = false;           // Pci.Write answers EFI_DEVICE_ERROR
    bool location_fails = false;        // GetLocation answers EFI_UNSUPPORTED
};

struct PciWrite {
    UINT32 offset;
    std::vector<uint8_t> bytes;
};

class PciBus : public Module {
public:
    explicit PciBus(FakeFirmware& fw);
    ~PciBus() override;

    // Installs the function on a new handle; returns its index.
    size_t add(const PciFunction& function);
    EFI_HANDLE handle(size_t function) const;
    EFI_PCI_IO_PROTOCOL* protocol(size_t function);
    UINT16 config16(size_t function, UINT32 offset) const;
    const std::vector<PciWrite>& writes(size_t function) const;
    // Whether DisconnectController was called for the function's handle.
    bool disconnected(size_t function) const;

    struct Device;
    static Device& from(EFI_PCI_IO_PROTOCOL* protocol);

private:
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace fake_firmware
