/*
 * Sets, clears and searches runs of bits in a byte array. One template changes bits a byte at a
 * time and another scans for the next match; the public functions fix the wanted bit value at
 * compile time.
 */
#include "unaccepted_bitmap.h"

namespace {

template <bool set> void range_apply(uint8_t* bitmap, uint64_t first, uint64_t count)
{
    while (count) {
        // The bits of the range that lie in byte first / 8.
        unsigned shift = static_cast<unsigned>(first % 8);
        unsigned bits = count < 8 - shift ? static_cast<unsigned>(count) : 8 - shift;
        // With first = 6 and count = 5, the first pass has shift 6, bits 2 and mask 0xC0; the
        // second starts at bit 8 with mask 0x07.
        uint8_t mask = static_cast<uint8_t>(((1u << bits) - 1) << shift);
        uint8_t& byte = bitmap[first / 8];
        byte = static_cast<uint8_t>(set ? byte | mask : byte & ~mask);
        first += bits;
        count -= bits;
    }
}

template <bool want_set> uint64_t next_bit(const uint8_t* bitmap, uint64_t from, uint64_t limit)
{
    for (uint64_t bit = from; bit < limit;) {
        uint8_t byte = bitmap[bit / 8];
        uint8_t looked_for = want_set ? byte : static_cast<uint8_t>(~byte);
        // Whole bytes without the bit are passed over at once.
        if (bit % 8 == 0 && looked_for == 0) {
            // May step past limit; the loop then ends and limit is returned.
            bit += 8;
            continue;
        }
        if (looked_for & (1u << (bit % 8)))
            return bit;
        bit++;
    }
    return limit;
}

}  // namespace

void bitmap_set_range(uint8_t* bitmap, uint64_t first, uint64_t count)
{
    range_apply<true>(bitmap, first, count);
}

void bitmap_clear_range(uint8_t* bitmap, uint64_t first, uint64_t count)
{
    range_apply<false>(bitmap, first, count);
}

uint64_t bitmap_next_set(const uint8_t* bitmap, uint64_t from, uint64_t limit)
{
    return next_bit<true>(bitmap, from, limit);
}

uint64_t bitmap_next_clear(const uint8_t* bitmap, uint64_t from, uint64_t limit)
{
    return next_bit<false>(bitmap, from, limit);
}
