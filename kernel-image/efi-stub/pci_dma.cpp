#include "pci_dma.h"

// Not built yet: the option is never set, so nothing calls this for real.
void pci_dma_disable() {}
