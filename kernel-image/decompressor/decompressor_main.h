#pragma once
// The legacy boot path's main routine, which the relocated entry calls.
#include <stdint.h>

struct boot_params;

// Prepares the block and the console, places, checks and extracts the kernel
// proper; returns its physical entry address. Every failure is fatal.
// output: where the entry chose to put the kernel.
extern "C" uint64_t decompressor_main(boot_params* bp, uint64_t output);
