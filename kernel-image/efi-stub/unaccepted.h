#pragma once
// The unaccepted-memory bitmap handed to the kernel proper.
#include <stdint.h>

#include <efi/status.h>

struct boot_memory_map;

EFI_STATUS unaccepted_table_publish(uint64_t descriptors, const boot_memory_map* map);
void unaccepted_range_mark(uint64_t start, uint64_t end);
void unaccepted_range_accept(uint64_t start, uint64_t size);
