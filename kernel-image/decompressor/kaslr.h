#pragma once
// Address randomisation's random source.
#include <stdint.h>

// 64 random-looking bits; purpose only labels the caller. Reads the block in
// active_boot_params.
uint64_t kaslr_random_long(const char* purpose);
