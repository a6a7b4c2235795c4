#pragma once
// The unaccepted-memory bitmap handed to the kernel proper.
#include <stdint.h>

#include <efi/status.h>

struct boot_memory_map;

// Tells the firmware, through its memory-acceptance protocol, that the OS
// accepts memory itself.
void memory_acceptance_announce();
EFI_STATUS unaccepted_table_publish(uint64_t descriptors, const boot_memory_map* map);
void unaccepted_range_mark(uint64_t start, uint64_t end);
void unaccepted_range_accept(uint64_t start, uint64_t size);
