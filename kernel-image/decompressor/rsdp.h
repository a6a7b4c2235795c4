#pragma once
// The ACPI RSDP: the address the boot parameters hold, else the EFI
// configuration table's, else the BIOS areas'.
#include <stdint.h>

// The RSDP's physical address, or 0. Fatal when the block announces EFI but
// names no system table or configuration table.
uint64_t rsdp_find();
