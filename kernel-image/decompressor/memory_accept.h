#pragma once
// Accepting memory that the firmware left unaccepted, on whichever platform
// the guest runs (TDX or SEV-SNP), and the legacy path's lookup of the
// firmware's unaccepted-memory table.
#include <stdint.h>

#include "../shared/accept_memory.h"

// Once-latch and result of the TDX test.
extern uint8_t tdx_tested;
extern uint8_t tdx_guest;

// accept_memory_range accepts [start, end), page-aligned, or stops the boot.
// Finds the firmware's unaccepted-memory table through the boot parameters'
// EFI information and makes it the one in use; false when there is none.
bool unaccepted_table_init();
