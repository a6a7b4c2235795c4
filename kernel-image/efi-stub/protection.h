#pragma once
// Keeping the placed kernel's code executable under firmware memory protection.
#include <stdint.h>

#include <efi/status.h>

EFI_STATUS memory_range_protect(uint64_t start, uint64_t size);
