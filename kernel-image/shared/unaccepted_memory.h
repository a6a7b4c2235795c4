#pragma once
// The unaccepted-memory table: one bit per unit of memory still to be
// accepted, handed to the kernel proper as a configuration table
// (UNACCEPTED_TABLE_GUID) so that it can accept memory as it goes. The EFI
// stub publishes it and marks the final map's unaccepted ranges; both stages
// accept through it what they are about to use.
#include <stddef.h>
#include <stdint.h>

struct unaccepted_memory_table {
    uint32_t version;  // UNACCEPTED_TABLE_VERSION
    uint32_t unit_bytes;
    uint64_t base_address;  // of unit 0, a multiple of unit_bytes
    uint64_t bitmap_bytes;
    uint8_t bitmap[];
};
static_assert(offsetof(unaccepted_memory_table, version) == 0x00);
static_assert(offsetof(unaccepted_memory_table, unit_bytes) == 0x04);
static_assert(offsetof(unaccepted_memory_table, base_address) == 0x08);
static_assert(offsetof(unaccepted_memory_table, bitmap_bytes) == 0x10);
static_assert(offsetof(unaccepted_memory_table, bitmap) == 0x18);

inline constexpr uint32_t UNACCEPTED_TABLE_VERSION = 1;
inline constexpr uint32_t UNACCEPTED_UNIT_BYTES = 0x200000;

// The table in use, or null.
extern unaccepted_memory_table* unaccepted_table;

// Records [start, end) as unaccepted: the whole units inside the table's span
// get their bits, everything else is accepted at once (all of it without a table).
void unaccepted_range_mark(uint64_t start, uint64_t end);
// Accepts every marked unit that [start, start + size) touches and clears its bit.
void unaccepted_range_accept(uint64_t start, uint64_t size);
