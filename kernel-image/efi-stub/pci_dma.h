#pragma once
// Stops PCI DMA before boot services are left (the "efi=disable_early_pci_dma" option).
void pci_dma_disable();
