/*
 * Checks the arithmetic that places stack and heap in the setup program's 64 KiB segment, where a
 * sum can pass 0xFFFF. Pure functions are tested with tables first, then the entry function that
 * reads the loaded header, and last the allocator working on setup_heap.
 */
#include "heap.h"
#include "setup_state.h"
#include "setup_test.h"

namespace {

using HeapTest = SetupTest;

TEST_F(HeapTest, StackTopTheEntryTakes)
{
    // A stack in the segment keeps its pointer, rounded down to a multiple of 4, and 0 becomes
    // 0xFFFC. Otherwise sp is ignored and the top lies 0x400 above the heap end pointer: 0x5C00
    // gives 0x6000. For 0xFE00 the sum is 0x10200, so the overflow must be noticed, not just a
    // result of 0.
    const struct {
        bool in_segment;
        uint16_t sp;
        uint8_t loadflags;
        uint16_t heap_end_ptr;
        uint16_t want;
    } cases[] = {
        {true, 0xFFF0, CAN_USE_HEAP, 0xFE00, 0xFFF0},  // QEMU's loader: its own stack stays
        {true, 0x1233, 0, 0, 0x1230},
        {true, 0x0000, 0, 0, 0xFFFC},
        {true, 0x0002, 0, 0, 0xFFFC},
        {false, 0x7000, CAN_USE_HEAP, 0x5C00, 0x6000},
        {false, 0x7000, 0, 0x5C00, 0x5E00},             // no heap: above setup_end
        {false, 0x7000, CAN_USE_HEAP, 0xFBFF, 0xFFFC},  // 0xFFFF, rounded down
        {false, 0x7000, CAN_USE_HEAP, 0xFC00, 0xFFFC},  // passes 0xFFFF: 0, which means 0xFFFC
        {false, 0x7000, CAN_USE_HEAP, 0xFE00, 0xFFFC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_segment << " " << std::hex << c.sp << " " << c.heap_end_ptr);
        EXPECT_EQ(stack_top_for(c.in_segment, c.sp, c.loadflags, c.heap_end_ptr), c.want);
    }

    loaded_setup_header.loadflags = CAN_USE_HEAP;
    loaded_setup_header.heap_end_ptr = 0x5C00;
    // Equal segments mean the stack is already in place, so only 0x8002 is rounded.
    EXPECT_EQ(setup_entry_stack_top(0x1000, 0x1000, 0x8002), 0x8000);
    EXPECT_EQ(setup_entry_stack_top(0x1000, 0x0030, 0x8002), 0x6000);
}

TEST_F(HeapTest, HeapEndStaysBelowTheStack)
{
    // The end is heap_end_ptr + 0x200, but at least 0x400 below sp: 0xFFF0 - 0x400 is 0xFBF0.
    const struct {
        uint8_t loadflags;
        uint16_t heap_end_ptr, sp, want;
    } cases[] = {
        {CAN_USE_HEAP, 0xFE00, 0xFFF0, 0xFBF0},  // 0xFE00 + 0x200 is 0x10000, not 0
        {CAN_USE_HEAP, 0x5C00, 0xFFF0, 0x5E00},
        {CAN_USE_HEAP, 0x5C00, 0x6000, 0x5C00},
        {CAN_USE_HEAP, 0x5C00, 0x0200, 0x0000},  // the stack sits below the reserve
        {0, 0xFE00, 0xFFF0, SETUP_END},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.heap_end_ptr << " " << c.sp);
        EXPECT_EQ(heap_end_for(c.loadflags, c.heap_end_ptr, c.sp), c.want);
    }
}

TEST_F(HeapTest, AllocationAlignsAndCountsWhatIsLeft)
{
    EXPECT_EQ(heap_free(), 0);  // no heap until setup_main settles its end
    setup_heap = {0x5A01, 0x5A10};
    EXPECT_EQ(heap_free(), 0xF);
    heap_align(2);
    EXPECT_EQ(setup_heap.next, 0x5A02);
    // Eight bytes move next to 0x5A0A, which leaves 6 up to 0x5A10.
    void* p = heap_take(8);
    EXPECT_EQ(p, rm::at_offset(0x5A02));
    EXPECT_EQ(heap_free(), 6);
    setup_heap = {0x5C00, 0x0000};  // an end below the start leaves nothing
    EXPECT_EQ(heap_free(), 0);
}

}  // namespace
