#pragma once
// Bit ranges of the unaccepted-memory bitmap: bit i is bit i % 8 of byte
// i / 8 (the same bit as i % 64 of the little-endian 64-bit word i / 64).
// Every operation touches only the bytes that hold the bits it works on, so
// a bitmap of any byte length is never read or written past its end.
#include <stdint.h>

void bitmap_set_range(uint8_t* bitmap, uint64_t first, uint64_t count);
void bitmap_clear_range(uint8_t* bitmap, uint64_t first, uint64_t count);
// The first set (clear) bit in [from, limit), or limit when there is none.
uint64_t bitmap_next_set(const uint8_t* bitmap, uint64_t from, uint64_t limit);
uint64_t bitmap_next_clear(const uint8_t* bitmap, uint64_t from, uint64_t limit);
