#pragma once
// Acceptance of a range of unaccepted memory, which the legacy path's main
// routine asks for the kernel's placement. Defined with the unaccepted-memory
// table in the EFI stub (efi-stub/unaccepted.cpp); both halves are linked
// into one image.
#include <stdint.h>

void unaccepted_range_accept(uint64_t start, uint64_t size);
