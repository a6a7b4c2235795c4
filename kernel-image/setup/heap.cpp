/*
 * Hands out memory by moving one offset upward, and works out the heap end and the entry's stack
 * top. heap_take checks nothing, so heap_free must be asked first, and after any heap_align, since
 * aligning uses up bytes.
 */
#include "heap.h"

#include "machine.h"
#include "setup_state.h"

setup_heap_state setup_heap = {SETUP_END, SETUP_END};

uint16_t heap_free()
{
    return setup_heap.end > setup_heap.next ? static_cast<uint16_t>(setup_heap.end - setup_heap.next) : 0;
}

void heap_align(uint16_t align)
{
    // Needs 32 bits: rounding 0xFFF9 up to 16 gives 0x10000, which is then held at 0xFFFF.
    uint32_t next = (uint32_t{setup_heap.next} + align - 1) & ~uint32_t{align - 1u};
    setup_heap.next = next > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(next);
}

void* heap_take(uint16_t size)
{
    void* p = rm::at_offset(setup_heap.next);
    setup_heap.next = static_cast<uint16_t>(setup_heap.next + size);
    return p;
}

uint16_t heap_end_for(uint8_t loadflags, uint16_t heap_end_ptr, uint16_t stack_pointer)
{
    if (!(loadflags & CAN_USE_HEAP))
        return SETUP_END;
    int32_t end = int32_t{heap_end_ptr} + 0x200;
    int32_t below_stack = int32_t{stack_pointer} - SETUP_STACK_RESERVE;
    if (below_stack < end)
        end = below_stack;
    return end < 0 ? 0 : static_cast<uint16_t>(end);
}

uint16_t stack_top_for(bool stack_in_segment, uint16_t sp, uint8_t loadflags, uint16_t heap_end_ptr)
{
    uint32_t top = sp;
    if (!stack_in_segment) {
        top = uint32_t{(loadflags & CAN_USE_HEAP) ? heap_end_ptr : SETUP_END} + SETUP_STACK_RESERVE;
        if (top > 0xFFFF)
            top = 0;
    }
    top &= ~3u;
    // Zero stands for the top of the segment, where 0xFFFC is the highest offset aligned to 4.
    return top == 0 ? 0xFFFC : static_cast<uint16_t>(top);
}

uint16_t setup_entry_stack_top(uint16_t ds, uint16_t ss, uint16_t sp)
{
    return stack_top_for(ss == ds, sp, loaded_setup_header.loadflags, loaded_setup_header.heap_end_ptr);
}
