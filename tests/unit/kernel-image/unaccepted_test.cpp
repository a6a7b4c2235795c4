// The unaccepted-memory table: publishing it from the memory map, marking the
// final map's ranges and accepting through it, against a reference model of
// units and accepted bytes, with guard bytes around the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <efi/guids.h>
#include <efi/memory.h>
#include <fake_firmware/firmware.h>

#include "fake_accept.h"
#include "memory_map.h"
#include "stub_state.h"
#include "unaccepted.h"
#include "unaccepted_bitmap.h"

namespace {

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t GIB = 1ull << 30;

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Sorted, with touching ranges joined: two ways of accepting the same bytes compare equal.
Ranges joined(Ranges r)
{
    std::sort(r.begin(), r.end());
    Ranges out;
    // Sorting by start means that a range can join only with the last one kept. The larger end
    // wins because a later range may lie inside an earlier one: {0, 10} and {2, 4} give {0, 10}.
    for (const auto& [s, e] : r) {
        if (s == e)
            continue;
        if (!out.empty() && s <= out.back().second)
            out.back().second = std::max(out.back().second, e);
        else
            out.emplace_back(s, e);
    }
    return out;
}

// A table whose bitmap has guard bytes in front of its header and behind its end.
class GuardedTable {
public:
    static constexpr size_t GUARD = 64;
    static constexpr uint8_t PATTERN = 0xA5;

    GuardedTable(uint64_t base, uint32_t unit, uint64_t bitmap_bytes)
        : bytes_(GUARD + sizeof(unaccepted_memory_table) + bitmap_bytes + GUARD, PATTERN)
    {
        // The table lies inside bytes_, which is not resized after this, so the pointer stays
        // valid for the life of the object. Filling everything with PATTERN first leaves both
        // guards in place around it.
        table_ = reinterpret_cast<unaccepted_memory_table*>(bytes_.data() + GUARD);
        *table_ = {UNACCEPTED_TABLE_VERSION, unit, base, bitmap_bytes};
        memset(table_->bitmap, 0, bitmap_bytes);
        // Taken once the header is complete. guards_intact() compares against it, so marking and
        // accepting must leave the version, unit, base and length as they were.
        header_ = *table_;
    }
    unaccepted_memory_table* get() { return table_; }
    bool guards_intact() const
    {
        size_t tail = GUARD + sizeof(unaccepted_memory_table) + table_->bitmap_bytes;
        for (size_t i = 0; i < GUARD; i++)
            if (bytes_[i] != PATTERN || bytes_[tail + i] != PATTERN)
                return false;
        return memcmp(&header_, table_, sizeof header_) == 0;
    }
    // Unit i sits in byte i / 8 at bit i % 8, lowest bit first: unit 10 is bit 2 of byte 1.
    bool bit(uint64_t i) const { return table_->bitmap[i / 8] >> (i % 8) & 1; }

private:
    std::vector<uint8_t> bytes_;
    unaccepted_memory_table* table_;
    unaccepted_memory_table header_;
};

// What the table should hold and what should have been accepted, unit by unit
// and byte range by byte range.
class Model {
public:
    Model(uint64_t base, uint64_t unit, uint64_t units) : base_(base), unit_(unit), marked_(units, false) {}

    // Splits [start, end) into whole units, which get marked, and the rest, which counts as
    // accepted at once. With base 0 and 2 MiB units, 3 MiB to 8 MiB marks units 2 and 3 and
    // accepts 3 MiB to 4 MiB.
    void mark(uint64_t start, uint64_t end)
    {
        if (end <= start)
            return;
        // Whole units inside the span, when the range is two units or more.
        std::vector<bool> take(marked_.size(), false);
        // A shorter range is accepted in full even if it holds one whole unit: take stays all
        // false and the code below finds a single gap from start to end.
        if (end - start >= 2 * unit_)
            for (uint64_t u = 0; u < marked_.size(); u++) {
                uint64_t s = base_ + u * unit_;
                take[u] = s >= start && s + unit_ <= end;
            }
        // at is the first byte not yet dealt with. A gap in front of a taken unit, or after the
        // last one, has no bit to stand for it and so has to be accepted.
        uint64_t at = start;
        for (uint64_t u = 0; u < marked_.size(); u++) {
            if (!take[u])
                continue;
            uint64_t s = base_ + u * unit_;
            if (at < s)
                accepted_.emplace_back(at, s);
            at = s + unit_;
            marked_[u] = true;
        }
        if (at < end)
            accepted_.emplace_back(at, end);
    }
    void accept(uint64_t start, uint64_t size)
    {
        uint64_t end = start + size;
        // Without this the unsigned end - base_ below would wrap to a huge value. An end equal to
        // the base passes, but gives a limit of 0 and so no units.
        if (end < base_)
            return;
        uint64_t span = marked_.size() * unit_;
        uint64_t first = (std::max(start, base_) - base_) / unit_;
        uint64_t limit = std::min(end - base_, span);
        // Rounding up takes in a unit that the range merely touches. For 2 MiB units, 5 MiB to 6
        // MiB above the base gives first = 2 and last = 3, which is unit 2 alone. A start beyond
        // the span leaves first at or above last, and the loop does not run.
        uint64_t last = (limit + unit_ - 1) / unit_;
        for (uint64_t u = first; u < last; u++)
            if (marked_[u]) {
                marked_[u] = false;
                // The bit speaks for the whole unit, so the whole unit is accepted before it
                // counts as done. Accepting just the requested bytes would lose track of the rest.
                accepted_.emplace_back(base_ + u * unit_, base_ + (u + 1) * unit_);
            }
    }
    Ranges accepted() const { return joined(accepted_); }
    bool marked(uint64_t u) const { return marked_[u]; }
    uint64_t units() const { return marked_.size(); }

private:
    uint64_t base_, unit_;
    std::vector<bool> marked_;
    Ranges accepted_;
};

class Unaccepted : public StubFirmwareTest {
protected:
    // For tests that care about which bytes were accepted and not how the calls were split.
    // Joining also hides a range accepted twice, so tests of exact calls read fake_accept::calls()
    // directly.
    Ranges accepted() { return joined(fake_accept::calls()); }
};

// Random marks and accepts over a 2 MiB-unit table of 13 bitmap bytes (104
// units, a length no word-sized access fits) and a 4 MiB-unit one of 9 bytes:
// ranges below the base, across the span's end and wholly beyond it, tiny and
// huge ones.
TEST_F(Unaccepted, MarkAndAcceptFollowTheModel)
{
    // The third case has its base at 0, where no address can be below the table, and a span of
    // just eight units.
    struct Case {
        uint64_t base;
        uint32_t unit;
        uint64_t bitmap_bytes;
    } cases[] = {
        {3 * GIB, 2 * MIB, 13},
        {4 * GIB, 4 * MIB, 9},
        {0, 2 * MIB, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << c.unit << ", " << c.bitmap_bytes << " bytes");
        fake_accept::calls().clear();
        GuardedTable table(c.base, c.unit, c.bitmap_bytes);
        // The table lives for one round of the loop; the next round points the global at its own
        // table before using it.
        unaccepted_table = table.get();
        Model model(c.base, c.unit, c.bitmap_bytes * 8);
        uint64_t span = c.bitmap_bytes * 8 * c.unit;
        // Seeded from the case itself, so a failing step number comes back on the next run.
        std::mt19937_64 random(c.unit ^ c.bitmap_bytes);
        auto address = [&] {
            // From below the base to past the span, on page and odd boundaries.
            uint64_t lowest = c.base > 16 * MIB ? c.base - 16 * MIB : 0;
            // Counted from 16 MiB below the base, this reaches 32 MiB past the span's end. With
            // the base at 0 it reaches 48 MiB past.
            uint64_t a = lowest + random() % (span + 48 * MIB);
            return random() % 2 ? a & ~0xFFFull : a;
        };
        for (int i = 0; i < 3000; i++) {
            uint64_t start = address();
            // About a quarter of the sizes stay under three units, to land often on both sides of
            // the two-unit limit for marking. The others go up to half the span.
            uint64_t size = random() % 4 == 0 ? random() % (3 * c.unit) : random() % (span / 2 + 1);
            // Two steps in three mark, so that later accepts have set bits to find.
            if (random() % 3) {
                unaccepted_range_mark(start, start + size);
                model.mark(start, start + size);
            } else {
                unaccepted_range_accept(start, size);
                model.accept(start, size);
            }
            // Checked after each step, so a write outside the bitmap is reported with the step
            // that made it.
            ASSERT_TRUE(table.guards_intact()) << "step " << i;
        }
        for (uint64_t u = 0; u < model.units(); u++)
            ASSERT_EQ(table.bit(u), model.marked(u)) << "unit " << u;
        // Compared once, over the whole run: both sides are unions of all the bytes accepted since
        // the call list was cleared.
        EXPECT_EQ(accepted(), model.accepted());
    }
}

TEST_F(Unaccepted, MarkingCases)
{
    constexpr uint64_t BASE = 3 * GIB;
    // Units count from 3 GiB in steps of 2 MiB, so 4 GiB is unit 512 and 4 GiB + 2 MiB is unit
    // 513. The accepted ranges are what is left of [start, end) once the listed units are taken
    // out.
    struct Case {
        const char* name;
        uint64_t start, end;
        Ranges accepted;
        std::vector<uint64_t> units;
    } cases[] = {
        {"partial units at both ends", 4 * GIB + 1 * MIB, 4 * GIB + 9 * MIB,
         {{4 * GIB + 1 * MIB, 4 * GIB + 2 * MIB}, {4 * GIB + 8 * MIB, 4 * GIB + 9 * MIB}}, {513, 514, 515}},
        {"below two units", 4 * GIB, 4 * GIB + 3 * MIB, {{4 * GIB, 4 * GIB + 3 * MIB}}, {}},
        {"from below the base", BASE - 4 * MIB, BASE + 4 * MIB, {{BASE - 4 * MIB, BASE}}, {0, 1}},
        {"wholly below the base", BASE - 8 * MIB, BASE, {{BASE - 8 * MIB, BASE}}, {}},
        {"across the span's end", BASE + 2 * GIB - 4 * MIB, BASE + 2 * GIB + 4 * MIB,
         {{BASE + 2 * GIB, BASE + 2 * GIB + 4 * MIB}}, {1022, 1023}},
        // The bitmap has no bit for any of it: all accepted at once, no bit set.
        {"at the span's end", BASE + 2 * GIB, BASE + 2 * GIB + 8 * MIB, {{BASE + 2 * GIB, BASE + 2 * GIB + 8 * MIB}},
         {}},
        {"wholly beyond the span", 8 * GIB, 8 * GIB + 64 * MIB, {{8 * GIB, 8 * GIB + 64 * MIB}}, {}},
        {"empty", 4 * GIB, 4 * GIB, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_accept::calls().clear();
        GuardedTable table(BASE, 2 * MIB, 128);  // 1024 units: [3 GiB, 5 GiB)
        unaccepted_table = table.get();
        unaccepted_range_mark(c.start, c.end);
        EXPECT_EQ(accepted(), joined(c.accepted));
        std::vector<uint64_t> units;
        // Reads the whole bitmap and not just the expected units, so a stray bit fails the
        // comparison too.
        for (uint64_t u = 0; u < 1024; u++)
            if (table.bit(u))
                units.push_back(u);
        EXPECT_EQ(units, c.units);
        EXPECT_TRUE(table.guards_intact());
    }
}

TEST_F(Unaccepted, AcceptingTouchedUnits)
{
    constexpr uint64_t BASE = 1 * GIB;
    // Two bitmap bytes are 16 units, covering 1 GiB to 1 GiB + 32 MiB.
    GuardedTable table(BASE, 2 * MIB, 2);
    unaccepted_table = table.get();
    bitmap_set_range(table.get()->bitmap, 2, 2);
    // 5 MiB to 6 MiB is the second half of unit 2, yet the unit is accepted whole, from 4 MiB to 6
    // MiB. Unit 3 begins where the range ends and is not touched.
    unaccepted_range_accept(BASE + 5 * MIB, 1 * MIB);
    EXPECT_EQ(fake_accept::calls(), (Ranges{{BASE + 4 * MIB, BASE + 6 * MIB}}));
    EXPECT_FALSE(table.bit(2));
    EXPECT_TRUE(table.bit(3)) << "the scan stops at the range's last unit";
    // The bit was cleared by the first call, so the same range now finds nothing to accept.
    unaccepted_range_accept(BASE + 5 * MIB, 1 * MIB);
    EXPECT_EQ(fake_accept::calls().size(), 1u) << "accepted once only";

    // A range touching both of two marked runs accepts each run whole.
    fake_accept::calls().clear();
    bitmap_set_range(table.get()->bitmap, 5, 3);
    bitmap_set_range(table.get()->bitmap, 10, 1);
    // Unit 3 is still marked from the first part, so the marked runs are unit 3, units 5 to 7 and
    // unit 10. The range goes from 7 MiB to 21 MiB, beginning halfway into unit 3 and ending
    // halfway into unit 10. Unmarked units lie between the runs, which gives one call for each
    // run.
    unaccepted_range_accept(BASE + 7 * MIB, 14 * MIB);
    EXPECT_EQ(fake_accept::calls(), (Ranges{{BASE + 6 * MIB, BASE + 8 * MIB},
                                            {BASE + 10 * MIB, BASE + 16 * MIB},
                                            {BASE + 20 * MIB, BASE + 22 * MIB}}));
    EXPECT_TRUE(table.guards_intact());

    // Below the base or beyond the span there is nothing to accept.
    fake_accept::calls().clear();
    // With all 16 bits set, a range wrongly clamped into the table would show up as a call.
    bitmap_set_range(table.get()->bitmap, 0, 16);
    unaccepted_range_accept(BASE - 8 * MIB, 4 * MIB);
    unaccepted_range_accept(BASE + 32 * MIB, 64 * MIB);
    EXPECT_TRUE(fake_accept::calls().empty());
}

TEST_F(Unaccepted, WithoutATable)
{
    // The test sets no table and depends on unaccepted_table being null here. With no bitmap there
    // is no record of anything left to accept, so the call does nothing.
    unaccepted_range_accept(1 * GIB, 64 * MIB);
    EXPECT_TRUE(fake_accept::calls().empty());
    // Nothing could hand it to the kernel for later: it is accepted now.
    unaccepted_range_mark(1 * GIB, 1 * GIB + 64 * MIB);
    EXPECT_EQ(fake_accept::calls(), (Ranges{{1 * GIB, 1 * GIB + 64 * MIB}}));
}

TEST(UnacceptedBitmap, RangesStayInsideTheirBytes)
{
    std::mt19937 random(7);
    for (int round = 0; round < 500; round++) {
        // One to nine bytes, so lengths below, equal to and just above a 64-bit word all come up.
        size_t bytes = 1 + random() % 9;
        uint64_t bits = bytes * 8;
        // Eight guard bytes go in front of the bitmap and eight behind it. They catch an access
        // that is widened to a full word and writes outside.
        std::vector<uint8_t> buffer(bytes + 16, 0x5A);
        uint8_t* bitmap = buffer.data() + 8;
        memset(bitmap, 0, bytes);
        std::vector<bool> model(bits, false);
        for (int op = 0; op < 20; op++) {
            uint64_t first = random() % bits;
            // The count may be 0 and may reach exactly the last bit, so empty ranges and full
            // tails are both covered.
            uint64_t count = random() % (bits - first + 1);
            bool set = random() % 2;
            (set ? bitmap_set_range : bitmap_clear_range)(bitmap, first, count);
            for (uint64_t i = first; i < first + count; i++)
                model[i] = set;
            // Both may equal bits, and limit may equal from. An empty search has to return limit,
            // the same answer as when nothing is found.
            uint64_t from = random() % (bits + 1), limit = from + random() % (bits - from + 1);
            uint64_t want_set = limit, want_clear = limit;
            // Walking downwards lets the lowest match be written last and win. The comparison
            // comes before the decrement, so the loop also ends properly with from = 0.
            for (uint64_t i = limit; i-- > from;) {
                if (model[i])
                    want_set = i;
                else
                    want_clear = i;
            }
            ASSERT_EQ(bitmap_next_set(bitmap, from, limit), want_set);
            ASSERT_EQ(bitmap_next_clear(bitmap, from, limit), want_clear);
        }
        for (uint64_t i = 0; i < bits; i++)
            ASSERT_EQ(bitmap[i / 8] >> (i % 8) & 1, model[i] ? 1 : 0);
        for (size_t i = 0; i < 8; i++)
            ASSERT_TRUE(buffer[i] == 0x5A && buffer[8 + bytes + i] == 0x5A);
    }
}

// A memory map in a boot_memory_map record, from {type, start, pages}.
struct MapBuilder {
    // The record lives in this vector and map() points into it, so the builder has to outlive any
    // use of the map.
    std::vector<uint8_t> bytes;
    explicit MapBuilder(std::vector<EFI_MEMORY_DESCRIPTOR> descriptors)
    {
        // Larger than EFI_MEMORY_DESCRIPTOR, as firmware is free to make it. Code that steps by
        // the size of the structure and not by desc_size would misread the second entry.
        constexpr size_t DESC = 48;
        bytes.assign(sizeof(boot_memory_map) + descriptors.size() * DESC, 0);
        auto* m = map();
        m->map_size = m->buffer_size = descriptors.size() * DESC;
        m->desc_size = DESC;
        m->desc_version = 1;
        for (size_t i = 0; i < descriptors.size(); i++)
            memcpy(m->map + i * DESC, &descriptors[i], sizeof descriptors[i]);
    }
    boot_memory_map* map() { return reinterpret_cast<boot_memory_map*>(bytes.data()); }
};

EFI_MEMORY_DESCRIPTOR descriptor(UINT32 type, uint64_t start, uint64_t bytes)
{
    // The page count rounds down, so bytes should be a multiple of the page size. The zero is the
    // virtual address.
    return {type, start, 0, bytes / EFI_PAGE_SIZE, EFI_MEMORY_WB};
}

TEST_F(Unaccepted, PublishSizesTheTableForTheMapsUnacceptedRanges)
{
    // A map with no unaccepted memory is a success without a table, not an error.
    MapBuilder none({descriptor(EfiConventionalMemory, 0, 1 * GIB)});
    ASSERT_EQ(unaccepted_table_publish(none.map()), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_table, nullptr);
    EXPECT_EQ(fw().configuration_table(UNACCEPTED_TABLE_GUID), nullptr);

    MapBuilder two({descriptor(EfiConventionalMemory, 0, 3 * GIB),
                    descriptor(EfiUnacceptedMemoryType, 3 * GIB + 1 * MIB, 1 * GIB - 1 * MIB),
                    descriptor(EfiUnacceptedMemoryType, 6 * GIB, 3 * MIB),
                    descriptor(EfiUnacceptedMemoryType, 7 * GIB, 0)});  // empty: no part of the span
    ASSERT_EQ(unaccepted_table_publish(two.map()), EFI_SUCCESS);
    auto* t = static_cast<unaccepted_memory_table*>(fw().configuration_table(UNACCEPTED_TABLE_GUID));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(unaccepted_table, t);
    EXPECT_EQ(t->version, 1u);
    EXPECT_EQ(t->unit_bytes, 2 * MIB);
    // The first unaccepted range starts 1 MiB higher; the base is rounded down to a whole unit.
    EXPECT_EQ(t->base_address, 3 * GIB);
    // The span ends at 6 GiB + 3 MiB, which is 1537.5 units above the base. That rounds up to 1538
    // units and then to 193 bytes of 16 MiB each. Counting the empty range at 7 GiB would have
    // made it 256.
    EXPECT_EQ(t->bitmap_bytes, 193u);  // up to 6 GiB + 16 MiB
    // Publishing just sizes the table; bits are set later by unaccepted_range_mark().
    EXPECT_EQ(std::count(t->bitmap, t->bitmap + 193, 0), 193);
    EXPECT_EQ(fw().memory().find(t)->type, static_cast<UINT32>(EfiACPIReclaimMemory));
    fw().memory().hand_over(t);
}

TEST_F(Unaccepted, FirmwareTablesAreAdopted)
{
    MapBuilder map({descriptor(EfiUnacceptedMemoryType, 3 * GIB, 64 * MIB)});
    // Four bytes of 4 MiB units cover 2 GiB to 2 GiB + 128 MiB. The map's own range at 3 GiB lies
    // outside, and the table is still taken as it is.
    GuardedTable firmware(2 * GIB, 4 * MIB, 4);
    fw().install_configuration_table(UNACCEPTED_TABLE_GUID, firmware.get());
    ASSERT_EQ(unaccepted_table_publish(map.map()), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_table, firmware.get());
    // Marked in its own 4 MiB units.
    unaccepted_range_mark(2 * GIB + 8 * MIB, 2 * GIB + 18 * MIB);
    // The range is 10 MiB, above the 8 MiB that two units need. Units 2 and 3 fit whole and set
    // bits 2 and 3, or 0x0C; the last 2 MiB are accepted at once.
    EXPECT_EQ(firmware.get()->bitmap[0], 0x0C);
    EXPECT_EQ(fake_accept::calls(), (Ranges{{2 * GIB + 16 * MIB, 2 * GIB + 18 * MIB}}));
    EXPECT_TRUE(firmware.guards_intact());

    firmware.get()->version = 2;
    EXPECT_EQ(unaccepted_table_publish(map.map()), EFI_UNSUPPORTED);
    EXPECT_EQ(fw().con_out().text(), "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n");
    // The table is a local of this test, so its entry is taken out before the memory goes away.
    fw().install_configuration_table(UNACCEPTED_TABLE_GUID, nullptr);
}

TEST_F(Unaccepted, PublishFailures)
{
    MapBuilder map({descriptor(EfiUnacceptedMemoryType, 4 * GIB, 64 * MIB)});
    fw().calls().fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(unaccepted_table_publish(map.map()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw().con_out().text(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");
    EXPECT_EQ(unaccepted_table, nullptr);

    // Emptied so that the next comparison sees the second message alone.
    fw().con_out().clear_capture();
    fw().calls().fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(unaccepted_table_publish(map.map()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw().con_out().text(), "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n");
    EXPECT_EQ(unaccepted_table, nullptr) << "no table in use; the record was given back";
}

}  // namespace
