#pragma once
// Firmware randomness, the random-seed table and randomised page placement.
#include <stddef.h>
#include <stdint.h>

#include <efi/memory.h>
#include <efi/random_seed_table.h>
#include <efi/status.h>

EFI_STATUS efi_rng_get(uint64_t size, void* buffer);
// A new table from 32 bytes of the RNG protocol, the "RandomSeed" variable
// (deleted) and the previous table's seed (wiped and freed); every buffer
// that held seed bytes is zeroed before it is freed. The table stays installed
// even when the start fails later: it carries the merged seed to whatever the
// firmware starts next.
EFI_STATUS random_seed_table_refresh();
// Pages of size bytes at an alignment-aligned start in [lowest, highest],
// chosen by random among the free slots (0 takes the first).
EFI_STATUS random_pages_alloc(uint64_t size, uint64_t alignment, EFI_PHYSICAL_ADDRESS* address, uint32_t random,
                              EFI_MEMORY_TYPE memory_type, uint64_t lowest, uint64_t highest);
