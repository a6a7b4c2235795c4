#pragma once
// The configuration table under RANDOM_SEED_TABLE_GUID that boot loaders hand
// on to the kernel: a byte count, then that many seed bytes.
#include <stddef.h>
#include <stdint.h>

struct random_seed_table {
    uint32_t size;
    uint8_t bits[];
};
static_assert(offsetof(random_seed_table, bits) == 4);
