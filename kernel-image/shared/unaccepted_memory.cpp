/*
 * Tracks memory whose acceptance is put off, one bit per unit of a shared table. Marking trims a
 * range to the whole units the bitmap can describe and accepts the trimmed parts at once;
 * accepting later walks the set bits, accepts each run and clears it. Both work through the same
 * global table pointer.
 */
#include "unaccepted_memory.h"

#include "accept_memory.h"
#include "unaccepted_bitmap.h"

unaccepted_memory_table* unaccepted_table;

namespace {

constexpr uint64_t NO_END = ~static_cast<uint64_t>(0);

uint64_t min64(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

// Bytes the bitmap covers from base_address, at most what the address space has left.
uint64_t table_span(const unaccepted_memory_table& t)
{
    uint64_t room = NO_END - t.base_address;
    uint64_t units = t.bitmap_bytes > NO_END / 8 ? NO_END : t.bitmap_bytes * 8;
    // The division keeps units * unit_bytes from overflowing, and the cap keeps base_address plus
    // the span from wrapping around.
    return units > room / t.unit_bytes ? room : units * t.unit_bytes;
}

}  // namespace

void unaccepted_range_mark(uint64_t start, uint64_t end)
{
    const unaccepted_memory_table* t = unaccepted_table;
    if (end <= start)
        return;
    // Without a table (or one whose units hold nothing) nothing can be left for later.
    if (!t || t->unit_bytes == 0) {
        accept_memory_range(start, end);
        return;
    }
    uint64_t unit = t->unit_bytes;
    uint64_t base = t->base_address;
    // Two units of length leave at least one whole unit after each end is trimmed by less than a
    // unit; a shorter range might leave none.
    if (end - start < 2 * unit) {
        accept_memory_range(start, end);
        return;
    }
    if (start % unit) {
        uint64_t up = start + (unit - start % unit);
        accept_memory_range(start, up);
        start = up;
    }
    if (end % unit) {
        uint64_t down = end - end % unit;
        accept_memory_range(down, end);
        end = down;
    }
    if (start < base) {
        accept_memory_range(start, min64(base, end));
        start = base;
        if (end <= base)
            return;
    }
    uint64_t span_end = base + table_span(*t);
    // Wholly at or beyond the span: the bitmap has no bit for any of it.
    if (start >= span_end) {
        accept_memory_range(start, end);
        return;
    }
    if (end > span_end) {
        accept_memory_range(span_end, end);
        end = span_end;
    }
    uint64_t first = (start - base) / unit;
    bitmap_set_range(unaccepted_table->bitmap, first, (end - base) / unit - first);
}

void unaccepted_range_accept(uint64_t start, uint64_t size)
{
    unaccepted_memory_table* t = unaccepted_table;
    if (!t || t->unit_bytes == 0)
        return;
    uint64_t unit = t->unit_bytes;
    uint64_t base = t->base_address;
    uint64_t end = size > NO_END - start ? NO_END : start + size;
    if (end < base)
        return;
    uint64_t first = ((start > base ? start : base) - base) / unit;
    uint64_t limit = min64(end - base, table_span(*t));
    // Rounded up, so a partly touched unit is accepted whole: with base 0 and 2 MiB units, 3 MiB
    // to 5 MiB gives first 1 and last 3.
    uint64_t last = limit / unit + (limit % unit != 0);
    while (first < last) {
        uint64_t s = bitmap_next_set(t->bitmap, first, last);
        if (s == last)
            return;
        uint64_t e = bitmap_next_clear(t->bitmap, s + 1, last);
        accept_memory_range(base + s * unit, base + e * unit);
        bitmap_clear_range(t->bitmap, s, e - s);
        // Bit e is clear or is the limit, so the search resumes after it.
        first = e + 1;
    }
}
