#pragma once
// Stops PCI DMA before boot services are left (the "efi=disable_early_pci_dma"
// option): devices off bus 0 lose their drivers, bridges their bus mastering.
void pci_dma_disable();
