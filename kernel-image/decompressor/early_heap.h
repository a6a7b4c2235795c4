#pragma once
// The decompressor's bump heap: blocks are never freed one by one; the heap
// rewinds when the last live block is released.
#include <stdint.h>

inline constexpr uint64_t EARLY_HEAP_SIZE = 0x30000;

struct early_heap_state {
    uint64_t start;   // 0: not set up yet
    uint64_t end;     // 0: no limit
    uint64_t cursor;  // 0: at start
    int32_t live_blocks;
};

extern early_heap_state early_heap;

// Points the heap at its region in the image's zero-initialised data.
void early_heap_init();
// An 8-byte-aligned block, or null. A failed request still moves the cursor,
// so later ones fail too until the heap rewinds.
void* early_alloc(int32_t size);
void early_release();
