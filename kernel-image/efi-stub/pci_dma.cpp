/*
 * Walks the PCI I/O handles twice to stop DMA: the first pass disconnects drivers from devices off
 * bus 0, the second clears the bus-master bit of PCI-to-PCI bridges. Both passes share one handle
 * buffer, and a device that cannot be read is skipped without ending the walk.
 */
#include "pci_dma.h"

#include <efi/guids.h>

#include "firmware.h"
#include "helpers.h"
#include "pci_config.h"
#include "print.h"

namespace {

constexpr uint32_t PCI_COMMAND = 0x04;
// The word at 0x0A has the subclass in its low byte and the base class in its high byte, so 0x0604
// is base class 06, subclass 04.
constexpr uint32_t PCI_CLASS = 0x0A;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 1u << 2;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

void* pci_io_of(EFI_HANDLE handle)
{
    void* pci = nullptr;
    if (bs::handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS)
        return nullptr;
    return pci;
}

// Devices behind a bridge lose their drivers, VGA-compatible displays excepted.
void disconnect_behind_bridges(EFI_HANDLE handle)
{
    void* pci = pci_io_of(handle);
    UINTN segment, bus, device, function;
    uint16_t class_word;
    // The tests run left to right, so bus and class_word are looked at only after the call that
    // fills them has succeeded.
    if (!pci || pci_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0 ||
        pci_config_read16(pci, PCI_CLASS, &class_word) != EFI_SUCCESS || class_word == PCI_CLASS_DISPLAY_VGA)
        return;
    bs::disconnect_controller(handle, nullptr, nullptr);
}

void bridge_bus_master_clear(EFI_HANDLE handle)
{
    void* pci = pci_io_of(handle);
    uint16_t class_word, command;
    if (!pci || pci_config_read16(pci, PCI_CLASS, &class_word) != EFI_SUCCESS || class_word != PCI_CLASS_BRIDGE_PCI ||
        pci_config_read16(pci, PCI_COMMAND, &command) != EFI_SUCCESS || !(command & PCI_COMMAND_BUS_MASTER))
        return;
    // Only the one bit changes: a command word of 0x0007 is written back as 0x0003.
    if (pci_config_write16(pci, PCI_COMMAND, static_cast<uint16_t>(command & ~PCI_COMMAND_BUS_MASTER)) != EFI_SUCCESS)
        stub_print(STUB_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void pci_dma_disable()
{
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (bs::locate_handle_buffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to locate PCI I/O handles\n");
        return;
    }
    // The disconnects come before any bridge is changed, so a driver being stopped still has its
    // device's path to memory.
    for (UINTN i = 0; i < count; i++)
        disconnect_behind_bridges(handle_at(handles, i));
    for (UINTN i = 0; i < count; i++)
        bridge_bus_master_clear(handle_at(handles, i));
    pool_free_if_set(reinterpret_cast<void* const*>(&handles));
}
