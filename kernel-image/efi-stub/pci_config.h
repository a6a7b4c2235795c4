#pragma once
// One PCI function's configuration words and location, through its
// EFI_PCI_IO_PROTOCOL in the running firmware's layout.
#include <stdint.h>

#include <efi/types.h>

EFI_STATUS pci_config_read16(void* pci, uint32_t offset, uint16_t* value);
EFI_STATUS pci_config_write16(void* pci, uint32_t offset, uint16_t value);
EFI_STATUS pci_location(void* pci, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function);
