#include "unaccepted.h"

// Unaccepted memory is not tracked yet: no table is published and nothing is
// marked or accepted.

// Not announced until the kernel gets the unaccepted-memory table: the
// firmware would otherwise leave memory unaccepted that the e820 table
// reports as usable RAM. Unannounced, it accepts everything at the exit.
void memory_acceptance_announce() {}

EFI_STATUS unaccepted_table_publish(uint64_t descriptors, const boot_memory_map* map)
{
    (void)descriptors;
    (void)map;
    return EFI_SUCCESS;
}

void unaccepted_range_mark(uint64_t start, uint64_t end)
{
    (void)start;
    (void)end;
}

void unaccepted_range_accept(uint64_t start, uint64_t size)
{
    (void)start;
    (void)size;
}
