// Conversion of the final EFI memory map into the e820 table and its extension.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <bootproto/boot_params.h>
#include <efi/memory.h>

#include "memory_map.h"
#include "soft_reserve.h"

// Stays at global scope beside e820_record: argument-dependent lookup from std::vector's
// comparison and from gtest would not find it inside the unnamed namespace.
static bool operator==(const e820_record& a, const e820_record& b)
{
    return a.base == b.base && a.length == b.length && a.type == b.type;
}

namespace {

constexpr uint64_t DESC = 48;  // larger than the structure, as firmware reports it

// Pages are 4 KiB units, so 0x10 pages make 0x10000 bytes. The default attribute lacks
// EFI_MEMORY_SP, which a test must ask for.
struct Desc {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = EFI_MEMORY_WB;
};

// Tests describe a firmware map as a list of Desc. convert() lays it out in raw, points a fresh
// boot_params at it and runs the conversion, and records() joins the table and the extension for
// comparison. The buffers are members because bp keeps their addresses after convert() returns.
class E820 : public testing::Test {
protected:
    // The soft-reserve switch is global, so a test that turns it off must not leak that into the
    // next one.
    void TearDown() override { soft_reserve_set(true); }

    void convert(const std::vector<Desc>& map, uint64_t extension_capacity, setup_data* loader_record = nullptr)
    {
        // The descriptor structure has 40 bytes and the stride is 48, so 8 bytes of 0xEE follow
        // each one. Code that stepped by the structure's size would read that filler as fields.
        raw.assign(map.size() * DESC, 0xEE);
        for (size_t i = 0; i < map.size(); i++) {
            EFI_MEMORY_DESCRIPTOR d{map[i].type, map[i].start, 0, map[i].pages, map[i].attribute};
            memcpy(raw.data() + i * DESC, &d, sizeof d);
        }
        bp = {};
        bp.hdr.setup_data = reinterpret_cast<uint64_t>(loader_record);
        uint64_t at = reinterpret_cast<uint64_t>(raw.data());
        // The 64-bit address of the map is handed over in two 32-bit halves.
        bp.efi_info.map_lo = static_cast<uint32_t>(at);
        bp.efi_info.map_hi = static_cast<uint32_t>(at >> 32);
        bp.efi_info.desc_size = DESC;
        bp.efi_info.map_size = static_cast<uint32_t>(raw.size());
        // Room for the header, 20 bytes per record and 64 guard bytes, all 0xEE so that a write
        // past the capacity shows.
        ext.assign(sizeof(setup_data) + 20 * extension_capacity + 64, 0xEE);
        e820_from_efi_map(&bp, extension_capacity ? reinterpret_cast<setup_data*>(ext.data()) : nullptr,
                          extension_capacity);
    }
    // Takes the head of the setup_data list for the extension, so it fits only conversions without
    // a loader record. Each record is 20 bytes, hence a len of 40 yields two.
    std::vector<e820_record> records()
    {
        std::vector<e820_record> out(bp.e820_table, bp.e820_table + bp.e820_entries);
        if (bp.hdr.setup_data) {
            auto* sd = reinterpret_cast<setup_data*>(bp.hdr.setup_data);
            auto* r = reinterpret_cast<e820_record*>(sd + 1);
            out.insert(out.end(), r, r + sd->len / 20);
        }
        return out;
    }

    std::vector<uint8_t> raw, ext;
    boot_params bp;
};

// A wanted type of 0 means that no record is made. EFI_MEMORY_SP changes the type of conventional
// and boot services memory, but unaccepted memory stays 1 despite it.
TEST_F(E820, TypeTable)
{
    struct Case {
        uint32_t efi;
        uint64_t attribute;
        uint32_t want;
    } cases[] = {
        {EfiReservedMemoryType, 0, 2},
        {EfiLoaderCode, 0, 1},
        {EfiLoaderData, 0, 1},
        {EfiBootServicesCode, 0, 1},
        {EfiBootServicesData, 0, 1},
        {EfiRuntimeServicesCode, 0, 2},
        {EfiRuntimeServicesData, 0, 2},
        {EfiConventionalMemory, 0, 1},
        {EfiConventionalMemory, EFI_MEMORY_SP, E820_SPECIFIC_PURPOSE},
        {EfiBootServicesData, EFI_MEMORY_SP, E820_SPECIFIC_PURPOSE},
        {EfiUnusableMemory, 0, 5},
        {EfiACPIReclaimMemory, 0, 3},
        {EfiACPIMemoryNVS, 0, 4},
        {EfiMemoryMappedIO, 0, 2},
        {EfiMemoryMappedIOPortSpace, 0, 2},
        {EfiPalCode, 0, 2},
        {EfiPersistentMemory, 0, 7},
        {EfiUnacceptedMemoryType, EFI_MEMORY_SP, 1},
        {16, 0, 0},
        {0x70000000, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(e820_type_of(c.efi, c.attribute), c.want) << c.efi;
    soft_reserve_set(false);
    EXPECT_EQ(e820_type_of(EfiConventionalMemory, EFI_MEMORY_SP), 1u);
}

TEST_F(E820, MergesAndSplits)
{
    convert({
                {EfiConventionalMemory, 0x0, 0x9F},
                {EfiReservedMemoryType, 0x9F000, 0x61},
                {EfiConventionalMemory, 0x100000, 0x100},
                {EfiBootServicesData, 0x200000, 0x100},     // merges into the RAM before it
                {0x80000001, 0x300000, 0x10},               // vendor type: no record, chain intact
                {EfiLoaderCode, 0x300000, 0x10},            // still contiguous with the last record
                {EfiConventionalMemory, 0x400000, 0x10},    // gap: a record of its own
                {EfiConventionalMemory, 0x410000, 0x10, EFI_MEMORY_SP},
                {EfiConventionalMemory, 0x420000, 0x10},
                {EfiACPIReclaimMemory, 0x430000, 1},
            },
            0);
    // Ten descriptors become seven records. The third runs from 0x100000 to 0x310000: 0x100000 +
    // 0x100000 + 0x10000 bytes from three descriptors, with the vendor entry between them ignored.
    std::vector<e820_record> want = {
        {0x0, 0x9F000, 1},      {0x9F000, 0x61000, 2},      {0x100000, 0x210000, 1},
        {0x400000, 0x10000, 1}, {0x410000, 0x10000, E820_SPECIFIC_PURPOSE}, {0x420000, 0x10000, 1},
        {0x430000, 0x1000, 3},
    };
    EXPECT_EQ(records(), want);
    // 0x8000 KiB is 32 MiB, far more than this map covers, so the field is not a sum of the RAM
    // found.
    EXPECT_EQ(bp.alt_mem_k, 0x8000u);
    EXPECT_EQ(bp.hdr.setup_data, 0u);
}

TEST_F(E820, NoSoftReserveKeepsOneRecord)
{
    soft_reserve_set(false);
    convert({{EfiConventionalMemory, 0x0, 0x10}, {EfiConventionalMemory, 0x10000, 0x10, EFI_MEMORY_SP},
             {EfiConventionalMemory, 0x20000, 0x10}},
            0);
    // With the switch off the middle range is plain RAM too, so three adjoining pieces of 0x10000
    // join into 0x30000.
    EXPECT_EQ(records(), (std::vector<e820_record>{{0, 0x30000, 1}}));
}

// Adjoining 64 KiB ranges whose types alternate between 1 (even index) and 3 (odd index). No
// neighbours can merge, so n descriptors need exactly n records.
std::vector<Desc> alternating(size_t n)
{
    std::vector<Desc> map;
    for (size_t i = 0; i < n; i++)
        map.push_back({i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory, i * 0x10000, 0x10});
    return map;
}

TEST_F(E820, MoreThan128RecordsGoIntoTheExtension)
{
    auto map = alternating(130);
    convert(map, 34);
    EXPECT_EQ(bp.e820_entries, 128);
    ASSERT_NE(bp.hdr.setup_data, 0u);
    auto* sd = reinterpret_cast<setup_data*>(bp.hdr.setup_data);
    EXPECT_EQ(sd, reinterpret_cast<setup_data*>(ext.data()));
    EXPECT_EQ(sd->type, SETUP_E820_EXT);
    // len counts the bytes used, not the capacity: 130 - 128 = 2 records of 20 bytes, though there
    // is room for 34.
    EXPECT_EQ(sd->len, 40u);
    EXPECT_EQ(sd->next, 0u);
    auto r = records();
    ASSERT_EQ(r.size(), 130u);
    EXPECT_EQ(r[129], (e820_record{129 * 0x10000, 0x10000, 3}));
}

TEST_F(E820, ExtensionLinksBehindLoaderRecords)
{
    setup_data loader{};
    loader.type = 0x1234;
    convert(alternating(129), 33, &loader);
    // The loader's record stays the head of the list and the extension is hung on its next field.
    // Replacing the head would lose what the loader passed.
    EXPECT_EQ(bp.hdr.setup_data, reinterpret_cast<uint64_t>(&loader));
    EXPECT_EQ(loader.next, reinterpret_cast<uint64_t>(ext.data()));
    EXPECT_EQ(reinterpret_cast<setup_data*>(ext.data())->len, 20u);
}

// After ExitBootServices nothing can be reported: records beyond the room
// there is are dropped, and the full map stays in efi_info.
TEST_F(E820, OverflowAfterTheExitKeepsWhatFits)
{
    convert(alternating(140), 5);
    EXPECT_EQ(bp.e820_entries, 128);
    auto* sd = reinterpret_cast<setup_data*>(bp.hdr.setup_data);
    ASSERT_NE(sd, nullptr);
    // 128 + 5 records fit and the last 7 of 140 are dropped: 5 * 20 = 100 bytes. The guard byte
    // checked next sits right behind them, after the 16-byte header.
    EXPECT_EQ(sd->len, 100u);
    // Not one byte beyond the extension's room was written.
    EXPECT_EQ(ext[16 + 100], 0xEE);

    // With no extension at all, the table still fills to its last slot and nothing is linked.
    convert(alternating(140), 0);
    EXPECT_EQ(bp.e820_entries, 128);
    EXPECT_EQ(bp.hdr.setup_data, 0u);
    EXPECT_EQ(bp.e820_table[127].base, 127u * 0x10000);

    // A record that finds no room is dropped, and the descriptors after it are
    // still taken: one that continues the last record still merges into it.
    auto map = alternating(128);
    map.push_back({EfiReservedMemoryType, 0x10000000, 0x10});
    // Starts at 0x800000, just where record 127 ends, and has the same type 3. It needs no new
    // slot, so that record grows from 0x10000 to 0x20000 although the table is full.
    map.push_back({EfiACPIReclaimMemory, 128 * 0x10000, 0x10});
    convert(map, 0);
    EXPECT_EQ(bp.e820_entries, 128);
    EXPECT_EQ(bp.e820_table[127], (e820_record{127 * 0x10000, 0x20000, 3}));
}

// A loader's list that leads back to itself is not followed for ever: the
// extension then stays unlinked and the table keeps its 128 records.
TEST_F(E820, ExtensionIsNotLinkedIntoAListWithoutEnd)
{
    setup_data loader{};
    // The shortest endless list: no next field is ever 0, so there is no tail to append to. Both
    // the head and this link must come back unchanged.
    loader.next = reinterpret_cast<uint64_t>(&loader);
    convert(alternating(130), 34, &loader);
    EXPECT_EQ(bp.e820_entries, 128);
    EXPECT_EQ(bp.hdr.setup_data, reinterpret_cast<uint64_t>(&loader));
    EXPECT_EQ(loader.next, reinterpret_cast<uint64_t>(&loader));
}

}  // namespace
