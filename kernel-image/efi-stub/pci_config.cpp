/*
 * Accesses single 16-bit words of a PCI function's configuration space and fetches its location,
 * in each case through fw::call on a protocol member that PCI_FN picks by naming both the native
 * and the 32-bit layout.
 */
#include "pci_config.h"

#include <efi/protocols/pci_io.h>

#include "efi32.h"
#include "firmware.h"

#define PCI_FN(pci, member) FW_FN(pci, EFI_PCI_IO_PROTOCOL, EFI_PCI_IO_PROTOCOL32, member)

EFI_STATUS pci_config_read16(void* pci, uint32_t offset, uint16_t* value)
{
    // The count of one makes this a single 16-bit access.
    return fw::call(PCI_FN(pci, Pci.Read), static_cast<EFI_PCI_IO_PROTOCOL*>(pci), EfiPciIoWidthUint16, offset,
                    static_cast<UINTN>(1), value);
}

EFI_STATUS pci_config_write16(void* pci, uint32_t offset, uint16_t value)
{
    return fw::call(PCI_FN(pci, Pci.Write), static_cast<EFI_PCI_IO_PROTOCOL*>(pci), EfiPciIoWidthUint16, offset,
                    static_cast<UINTN>(1), &value);
}

EFI_STATUS pci_location(void* pci, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function)
{
    return fw::call(PCI_FN(pci, GetLocation), static_cast<EFI_PCI_IO_PROTOCOL*>(pci), fw::out32(segment),
                    fw::out32(bus), fw::out32(device), fw::out32(function));
}
