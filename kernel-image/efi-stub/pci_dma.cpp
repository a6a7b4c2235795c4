#include "pci_dma.h"

#include "print.h"

// Not built yet: the option must not look as if it protected anything.
void pci_dma_disable()
{
    stub_print(STUB_WARNING "WARNING: efi=disable_early_pci_dma is not supported yet, PCI DMA stays enabled\n");
}
