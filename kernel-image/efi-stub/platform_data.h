#pragma once
// Firmware data the stub copies into setup_data records for the kernel proper.
struct boot_params;

// One SETUP_PCI record per PCI option ROM, appended in handle order.
void pci_roms_setup(boot_params* bp);
// Apple device properties and the set-OS quirk, on Apple firmware only.
void apple_platform_setup(boot_params* bp);
