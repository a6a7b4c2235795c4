#pragma once
// Accepting memory that the firmware left unaccepted, on whichever platform
// the guest runs (TDX or SEV-SNP), and the legacy path's lookup of the
// firmware's unaccepted-memory table.
#include <stdint.h>

// Once-latch and result of the TDX test.
extern uint8_t tdx_tested;
extern uint8_t tdx_guest;

// Accepts [start, end), page-aligned, or stops the boot.
void accept_memory_range(uint64_t start, uint64_t end);
// Finds the firmware's unaccepted-memory table through the boot parameters'
// EFI information and makes it the one in use; false when there is none.
bool unaccepted_table_init();
