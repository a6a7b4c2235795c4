#pragma once
// Accepting guest memory that the firmware handed over unaccepted
// (EfiUnacceptedMemoryType): the one seam between the unaccepted-memory
// bitmap and the confidential-computing code that does the acceptance.
#include <stdint.h>

// Accepts [start, end), physical byte addresses.
void accept_memory_range(uint64_t start, uint64_t end);
