/*
 * Serves small allocations from one static region by moving a cursor upwards. early_release only
 * lowers the live count, so each successful early_alloc needs exactly one release.
 */
#include "early_heap.h"

early_heap_state early_heap;

namespace {
alignas(16) uint8_t early_heap_region[EARLY_HEAP_SIZE];
}

void early_heap_init()
{
    early_heap.start = reinterpret_cast<uint64_t>(early_heap_region);
    early_heap.end = early_heap.start + EARLY_HEAP_SIZE;
}

void* early_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    uint64_t p = early_heap.cursor ? early_heap.cursor : early_heap.start;
    p = (p + 7) & ~static_cast<uint64_t>(7);
    early_heap.cursor = p + static_cast<uint64_t>(size);
    // A block that would end exactly at the region's end is refused too.
    if (early_heap.end && early_heap.cursor >= early_heap.end)
        return nullptr;
    early_heap.live_blocks++;
    return reinterpret_cast<void*>(p);
}

void early_release()
{
    early_heap.live_blocks--;
    if (early_heap.live_blocks == 0)
        early_heap.cursor = early_heap.start;
}
