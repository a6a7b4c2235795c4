#pragma once
// The setup heap: a bump allocator from setup_end up to an end that stays
// below the stack, and the stack top the entry chooses.
#include <stdint.h>

struct setup_heap_state {
    uint16_t next;  // offsets in the setup segment
    uint16_t end;
};
extern setup_heap_state setup_heap;

// Bytes left; 0 when the end lies at or below the next free byte.
uint16_t heap_free();
// Rounds the next free byte up to align (a power of two).
void heap_align(uint16_t align);
// Takes size bytes at the next free byte; the caller has checked heap_free().
void* heap_take(uint16_t size);
// The heap end setup_main settles on: with CAN_USE_HEAP the smaller of
// heap_end_ptr + 0x200 and the stack pointer less the reserve (in 32 bits:
// 0xFE00 + 0x200 does not wrap to 0), else setup_end (no heap).
uint16_t heap_end_for(uint8_t loadflags, uint16_t heap_end_ptr, uint16_t stack_pointer);

// The stack top the entry takes: the loader's SP when SS already is the
// setup segment, else above the heap (0 when that passes 0xFFFF); rounded
// down to 4, with 0 meaning 0xFFFC.
uint16_t stack_top_for(bool stack_in_segment, uint16_t sp, uint8_t loadflags, uint16_t heap_end_ptr);

// Called by the entry on the loader's stack, before anything else.
extern "C" uint16_t setup_entry_stack_top(uint16_t ds, uint16_t ss, uint16_t sp);
