// The decompressor's firmware tables: the EFI configuration table as the block
// describes it, the RSDP search (block, EFI, EBDA, BIOS area), and the SRAT walk
// for memory that is not hot-pluggable, over crafted tables.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <efi/guids.h>

#include <cstring>
#include <string>
#include <vector>

#include "acpi_checksum.h"
#include "acpi_tables.h"
#include "console.h"
#include "efi_tables.h"
#include "fake_hw.h"
#include "kaslr_placement.h"
#include "legacy_state.h"
#include "rsdp.h"
#include "srat.h"

namespace {

// Host memory below 2 GiB that tables may point into by their "physical" (host)
// addresses, 32-bit ones included.
class Arena {
public:
    Arena()
    {
        // MAP_32BIT keeps the mapping in the first 2 GiB, so an address from it survives being
        // stored in a 32-bit table field. A failed mapping is kept as null, and put() aborts on
        // it.
        void* p = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Arena()
    {
        if (base_)
            munmap(base_, SIZE);
    }
    // Copies the bytes to the next free slot and returns its address. Slots are not reused, so
    // tables stay valid until the arena goes; later changes to the vector do not reach the copy,
    // which has to be put again.
    uint64_t put(const std::vector<uint8_t>& bytes)
    {
        if (!base_ || used_ + bytes.size() > SIZE)
            abort();
        uint8_t* p = base_ + used_;
        memcpy(p, bytes.data(), bytes.size());
        // The next slot starts on a 16-byte boundary: after a 36-byte table at offset 0, used_
        // becomes 51 rounded down to 48.
        used_ = (used_ + bytes.size() + 15) & ~size_t{15};
        return reinterpret_cast<uint64_t>(p);
    }

private:
    static constexpr size_t SIZE = 1 << 20;
    uint8_t* base_;
    size_t used_ = 0;
};

// Writes v in the host's byte order at any offset, aligned or not, and grows the vector with zero
// bytes when the field ends past it. Builders rely on this to append entries without sizing the
// table first.
template <class T> void poke(std::vector<uint8_t>& b, size_t at, T v)
{
    if (b.size() < at + sizeof v)
        b.resize(at + sizeof v);
    memcpy(b.data() + at, &v, sizeof v);
}

// An RSDP of the revision, checksums right unless broken.
std::vector<uint8_t> rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt = 0, bool bad_extended = false)
{
    std::vector<uint8_t> b(36, 0);
    memcpy(b.data(), "RSD PTR ", 8);
    b[15] = revision;
    poke(b, 16, rsdt);
    poke<uint32_t>(b, 20, 36);
    poke(b, 24, xsdt);
    // The order matters: byte 8 makes the first 20 bytes sum to 0, and it is itself among the 36
    // bytes that the second checksum covers.
    acpi_checksum_fix(b.data(), 20, 8);
    acpi_checksum_fix(b.data(), 36, 32);
    // Byte 33 lies past the first 20 bytes, so the flip breaks the extended sum and leaves the
    // short one right.
    if (bad_extended)
        b[33] ^= 1;
    return b;
}

void put_low(uint64_t at, const std::vector<uint8_t>& bytes)
{
    memcpy(hw::low_memory(at), bytes.data(), bytes.size());
}

// The BIOS data area holds the EBDA's real-mode segment at 0x40E; the address is 16 times that, so
// 0x9FC0 means 0x9FC00.
void set_ebda_segment(uint16_t segment)
{
    memcpy(hw::low_memory(0x40E), &segment, 2);
}

// The arena lives as long as one test, so tables built for an earlier row stay mapped while later
// rows run.
class FirmwareTables : public LegacyTest {
protected:
    // A 64-bit EFI system table whose configuration table holds the entries.
    void efi64(LegacyBlock& block, const std::vector<std::pair<EFI_GUID, uint64_t>>& entries)
    {
        std::vector<uint8_t> table;
        // An entry is 24 bytes, a 16-byte GUID and then a 64-bit address, so the second entry's
        // address is at 24 + 16 = 40.
        for (size_t i = 0; i < entries.size(); i++) {
            poke(table, i * 24, entries[i].first);
            poke(table, i * 24 + 16, entries[i].second);
        }
        std::vector<uint8_t> st(0x78, 0);
        poke<uint64_t>(st, 0x68, entries.size());
        // The entry count is at 0x68 and the table's address at 0x70. An empty list gives address
        // 0, which the test for a missing configuration table depends on.
        poke<uint64_t>(st, 0x70, table.empty() ? 0 : arena.put(table));
        uint64_t system_table = arena.put(st);
        block.bp.efi_info.loader_signature = EFI64_LOADER_SIGNATURE;
        block.bp.efi_info.system_table_lo = static_cast<uint32_t>(system_table);
        block.bp.efi_info.system_table_hi = static_cast<uint32_t>(system_table >> 32);
    }
    Arena arena;
};

// Each row sets up several sources at once and names the one that must win. The arena's addresses
// are not known when the rows are written, so 0x20 and 0x10 in want stand for the two EFI tables
// and are replaced before the comparison.
TEST_F(FirmwareTables, RsdpSearchOrder)
{
    constexpr EFI_GUID OTHER = efi_guid("11111111-2222-3333-4444-555555555555");
    struct Case {
        const char* name;
        uint64_t in_block;        // acpi_rsdp_addr set by the loader
        bool efi;                 // an EFI system table with the tables below
        bool acpi20, acpi10;      // its configuration entries
        uint16_t ebda_segment;
        bool in_ebda, in_bios;    // valid RSDPs at EBDA + 0x40 and 0xE1230
        uint64_t want;            // 0x20: ACPI 2.0 table, 0x10: ACPI 1.0 table
    } cases[] = {
        {"the block's address wins", 0x12345000, true, true, true, 0x9FC0, true, true, 0x12345000},
        {"EFI: ACPI 2.0 first", 0, true, true, true, 0x9FC0, true, true, 0x20},
        {"EFI: only ACPI 1.0", 0, true, false, true, 0x9FC0, true, true, 0x10},
        {"EFI without either: the BIOS areas", 0, true, false, false, 0x9FC0, true, true, 0x9FC40},
        {"BIOS: the EBDA before the BIOS area", 0, false, false, false, 0x9FC0, true, true, 0x9FC40},
        {"BIOS: the BIOS area", 0, false, false, false, 0x9FC0, false, true, 0xE1230},
        {"an EBDA at exactly 0x400 is not scanned", 0, false, false, false, 0x40, true, true, 0xE1230},
        {"nothing anywhere", 0, false, false, false, 0x9FC0, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows must not see each other's low memory: the last one expects 0 although earlier ones
        // put RSDPs at the same addresses.
        legacy_state_reset();
        LegacyBlock block;
        block.bp.acpi_rsdp_addr = c.in_block;
        uint64_t t20 = arena.put(rsdp(2, 0x1000)), t10 = arena.put(rsdp(0, 0x1000));
        if (c.efi) {
            // An unrelated entry comes first, and ACPI 1.0 goes in before 2.0. A search that took
            // the first ACPI entry in table order would therefore fail the row that wants 2.0.
            std::vector<std::pair<EFI_GUID, uint64_t>> entries = {{OTHER, 0x99}};
            if (c.acpi10)
                entries.push_back({ACPI_TABLE_GUID, t10});
            if (c.acpi20)
                entries.push_back({EFI_ACPI_20_TABLE_GUID, t20});
            efi64(block, entries);
        }
        set_ebda_segment(c.ebda_segment);
        // Segment 0x9FC0 puts the RSDP at 0x9FC00 + 0x40 = 0x9FC40. Segment 0x40 gives 0x400, so
        // the one placed at 0x440 has to be passed over for the BIOS area.
        uint64_t ebda = uint64_t{c.ebda_segment} * 16;
        if (c.in_ebda)
            put_low(ebda + 0x40, rsdp(0, 0x1000));
        if (c.in_bios)
            put_low(0xE1230, rsdp(2, 0x1000, 0x2000));
        uint64_t want = c.want == 0x20 ? t20 : c.want == 0x10 ? t10 : c.want;
        EXPECT_EQ(rsdp_find(), want);
    }
}

TEST_F(FirmwareTables, OnlyValidRsdpsCount)
{
    LegacyBlock block;
    // Segment 0 leaves the EBDA out, so the result comes from the BIOS area.
    set_ebda_segment(0);
    auto bad_sum = rsdp(0, 0x1000);
    bad_sum[8] ^= 1;
    put_low(0xE0000, bad_sum);
    put_low(0xE0010, rsdp(2, 0x1000, 0x2000, true));
    auto wrong_name = rsdp(0, 0x1000);
    wrong_name[0] = 'r';
    put_low(0xE0020, wrong_name);
    // Revision 0 needs only its 20-byte checksum; an unaligned one is never seen.
    put_low(0xE0031, rsdp(0, 0x1000));
    put_low(0xE0040, rsdp(0, 0x1000, 0, true));
    EXPECT_EQ(rsdp_find(), 0xE0040u);
    // The last candidate of the area is read within the first MiB.
    memset(hw::low_memory(0xE0000), 0, 0x100);
    // Cut to the 20 bytes of revision 0, the RSDP ends at 0xFFFF4. The full 36 bytes would reach
    // 0x100004, past the first MiB.
    std::vector<uint8_t> v1 = rsdp(0, 0x1000);
    v1.resize(20);
    put_low(0xFFFE0, v1);
    EXPECT_EQ(rsdp_find(), 0xFFFE0u);
}

TEST_F(FirmwareTables, EfiSignaturesWithoutTablesAreFatal)
{
    // The messages are read back from the recorded port writes, so the serial port has to be set
    // before the search runs.
    uart_base_port = 0x3F8;
    LegacyBlock block;
    // The signature claims EFI, but no system table address is stored, which is the first fatal
    // case.
    block.bp.efi_info.loader_signature = EFI64_LOADER_SIGNATURE;
    EXPECT_EQ(FAKE_HW_RUN(rsdp_find()), fake_hw::Stop::halted);
    EXPECT_NE(serial_output().find("EFI support advertised, but unable to locate system table."), std::string::npos);

    // Drops the first run's output so that the second check can match just what the second run
    // prints.
    fake_hw::state().port_writes.clear();
    // Now there is a system table, but its configuration table address is 0.
    efi64(block, {});
    EXPECT_EQ(FAKE_HW_RUN(rsdp_find()), fake_hw::Stop::halted);
    EXPECT_NE(serial_output().find("EFI config table not found."), std::string::npos);
}

TEST_F(FirmwareTables, ConfigurationTablesOfBothWidthsAndTheSetupEfiRecord)
{
    LegacyBlock block;
    constexpr EFI_GUID WANTED = efi_guid("01020304-0506-0708-090a-0b0c0d0e0f10");
    // The wanted GUID is second, so finding it takes a step of the right entry size.
    efi64(block, {{ACPI_TABLE_GUID, 1}, {WANTED, 0xABC}});
    uint64_t table;
    uint32_t count;
    ASSERT_EQ(efi_config_table_locate(&block.bp, &table, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(efi_vendor_table_find(&block.bp, table, count, WANTED), 0xABCu);

    // A SETUP_EFI record names the table in the system table's place.
    std::vector<uint8_t> moved;
    poke(moved, 0, WANTED);
    poke<uint64_t>(moved, 16, 0xDEF);
    // The setup_data header is 16 bytes, with the type at 8 and the payload length at 12. The
    // table's address is the third 64-bit word of the payload, hence 16 + 16.
    std::vector<uint8_t> record(16 + 24, 0);
    poke<uint32_t>(record, 8, SETUP_EFI);
    poke<uint32_t>(record, 12, 24);
    poke<uint64_t>(record, 16 + 16, arena.put(moved));
    block.bp.hdr.setup_data = arena.put(record);
    ASSERT_EQ(efi_config_table_locate(&block.bp, &table, &count), 0);
    // The moved table has a single entry, so the lookup is given 1 instead of the located count.
    EXPECT_EQ(efi_vendor_table_find(&block.bp, table, 1, WANTED), 0xDEFu);
    // One too short to hold the address is no override.
    poke<uint32_t>(record, 12, 20);
    // The address takes up payload bytes 16 to 23, so a length of 20 ends inside it. The record
    // was changed after it was copied to the arena, so the block needs the address of a new copy.
    block.bp.hdr.setup_data = arena.put(record);
    ASSERT_EQ(efi_config_table_locate(&block.bp, &table, &count), 0);
    EXPECT_EQ(efi_vendor_table_find(&block.bp, table, count, WANTED), 0xABCu);

    // 32-bit firmware: 20-byte entries and 32-bit addresses, no SETUP_EFI record.
    std::vector<uint8_t> t32;
    // With 20-byte entries the second GUID starts at 20 and its address is at 20 + 16 = 36. Read
    // as 24-byte entries, this table would not show the wanted GUID.
    poke(t32, 0, ACPI_TABLE_GUID);
    poke<uint32_t>(t32, 16, 7);
    poke(t32, 20, WANTED);
    poke<uint32_t>(t32, 36, 0x1234);
    std::vector<uint8_t> st32(0x48, 0);
    // In the 32-bit system table the count is at 0x40 and the table's address at 0x44.
    poke<uint32_t>(st32, 0x40, 2);
    poke<uint32_t>(st32, 0x44, static_cast<uint32_t>(arena.put(t32)));
    // Clears the upper address half and the 64-bit signature left from the cases above.
    block.bp.efi_info = {};
    block.bp.efi_info.loader_signature = EFI32_LOADER_SIGNATURE;
    block.bp.efi_info.system_table_lo = static_cast<uint32_t>(arena.put(st32));
    EXPECT_EQ(efi_env_type(&block.bp), EFI_ENV_32);
    ASSERT_EQ(efi_config_table_locate(&block.bp, &table, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(efi_vendor_table_find(&block.bp, table, count, WANTED), 0x1234u);

    // A null output pointer is refused with an error, and so is a block without an EFI signature,
    // tried next.
    EXPECT_EQ(efi_config_table_locate(&block.bp, nullptr, &count), EFI_TABLES_INVALID);
    block.bp.efi_info = {};
    EXPECT_EQ(efi_config_table_locate(&block.bp, &table, &count), EFI_TABLES_INVALID);
    EXPECT_EQ(efi_vendor_table_find(&block.bp, table, count, WANTED), 0u);
}

// An SRAT with memory-affinity subtables {base, length, flags}, behind an RSDT
// or XSDT that an RSDP of revision 2 names.
struct Srat {
    struct Range {
        uint64_t base, length;
        uint32_t flags;
    };
    // Subtables start at offset 48: the common 36-byte ACPI header and 12 reserved bytes come
    // first.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(48, 0);

    Srat() { memcpy(bytes.data(), "SRAT", 4); }
    Srat& range(const Range& r, uint8_t length = 40)
    {
        size_t at = bytes.size();
        bytes.resize(at + length, 0);
        bytes[at] = 1;
        bytes[at + 1] = length;
        // Type 1 is memory affinity, with the base at 8, the length at 16 and the flags at 28, so
        // the fields need 32 bytes. A shorter subtable keeps just its type and length, since
        // writing the fields would grow the vector past the declared size.
        if (length >= 32) {
            poke(bytes, at + 8, r.base);
            poke(bytes, at + 16, r.length);
            poke(bytes, at + 28, r.flags);
        }
        bytes.resize(at + length);
        return *this;
    }
    // Another subtable; one of length 0 still has its two header bytes and
    // something behind them.
    Srat& other(uint8_t type, uint8_t length)
    {
        size_t at = bytes.size();
        bytes.resize(at + (length ? length : 8), 0);
        bytes[at] = type;
        bytes[at + 1] = length;
        return *this;
    }
    // Returns a copy with the table length filled in at offset 4. A nonzero declared length
    // replaces the real one, so a row can make the table end in the middle of a subtable while the
    // bytes behind it still exist.
    std::vector<uint8_t> done(uint32_t declared = 0)
    {
        std::vector<uint8_t> b = bytes;
        poke<uint32_t>(b, 4, declared ? declared : static_cast<uint32_t>(b.size()));
        return b;
    }
};

// Builds an RSDT with 4-byte entries or an XSDT with 8-byte ones, according to entry; they start
// behind the 36-byte header. Narrowing to 32 bits loses nothing for tables in the arena, which
// lies below 2 GiB.
uint64_t root_table(Arena& arena, const char* signature, const std::vector<uint64_t>& tables, size_t entry)
{
    std::vector<uint8_t> b(36, 0);
    memcpy(b.data(), signature, 4);
    for (size_t i = 0; i < tables.size(); i++) {
        if (entry == 8)
            poke<uint64_t>(b, 36 + 8 * i, tables[i]);
        else
            poke<uint32_t>(b, 36 + 4 * i, static_cast<uint32_t>(tables[i]));
    }
    // The length goes in last, once poke has grown the vector over the entries.
    poke<uint32_t>(b, 4, static_cast<uint32_t>(b.size()));
    return arena.put(b);
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Copies the first n recorded regions into pairs, so that the count and the contents are checked
// in one comparison.
Ranges immovable(uint32_t n)
{
    Ranges out;
    for (uint32_t i = 0; i < n; i++)
        out.push_back({immovable_regions[i].start, immovable_regions[i].size});
    return out;
}

TEST_F(FirmwareTables, SratWalks)
{
    constexpr uint32_t HOT = 1u << 1;
    // The declared lengths follow from the 48-byte header and 40-byte subtables. 48 + 40 + 20 ends
    // halfway through the second range, which discards the valid first one too; 48 + 40 + 1 leaves
    // one byte, too few for a type and a length, and the first range is kept.
    struct Case {
        const char* name;
        std::vector<uint8_t> srat;
        Ranges want;
    } cases[] = {
        {"fixed ranges in table order, hot-pluggable and empty ones left out",
         Srat().range({0x100000000, 0x40000000, 1}).other(0, 16).range({0x200000000, 0x1000, HOT})
             .range({0x300000000, 0, 1}).range({0, 0x80000000, 1}).done(),
         {{0x100000000, 0x40000000}, {0, 0x80000000}}},
        {"a subtable of length 0 discards everything", Srat().range({1 << 20, 1 << 20, 1}).other(2, 0).done(), {}},
        {"a subtable that runs past the table discards everything",
         Srat().range({1 << 20, 1 << 20, 1}).range({2 << 20, 1 << 20, 1}).done(48 + 40 + 20), {}},
        {"a memory-affinity subtable too short for its fields is left out",
         Srat().range({1 << 20, 1 << 20, 1}, 24).range({2 << 20, 1 << 20, 1}).done(), {{2 << 20, 1 << 20}}},
        {"a walk stops where fewer than two bytes remain",
         Srat().range({1 << 20, 1 << 20, 1}).other(0, 8).done(48 + 40 + 1), {{1 << 20, 1 << 20}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        legacy_state_reset();
        LegacyBlock block;
        // The 0 entry in front has to be skipped to reach the SRAT.
        uint64_t xsdt = root_table(arena, "XSDT", {0, arena.put(c.srat)}, 8);
        // The RSDT address is 0, so the XSDT is the one way to the table.
        block.bp.acpi_rsdp_addr = arena.put(rsdp(2, 0, xsdt));
        uint32_t n = srat_count_immovable();
        EXPECT_EQ(immovable(n), c.want);
    }
}

// An ACPI 1.0 RSDP has 20 bytes, no XSDT field: its root table is found without a read
// past its end (here, the last bytes before an inaccessible page).
TEST_F(FirmwareTables, SratRootOfAnAcpi10RsdpIsReadWithinIt)
{
    Srat srat;
    srat.range({0x1000000, 0x1000000, 1});
    uint64_t rsdt = root_table(arena, "RSDT", {arena.put(srat.done())}, 4);
    void* pages = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // The second page becomes inaccessible, so a read that crosses into it stops the test with a
    // fault.
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(pages) + 4096, 4096, PROT_NONE), 0);
    std::vector<uint8_t> v1 = rsdp(0, static_cast<uint32_t>(rsdt));
    // The RSDP's 20 bytes start at 4096 - 20 = 4076 and end with the page. The XSDT field would be
    // at offset 24, inside the protected page.
    uint8_t* at = static_cast<uint8_t*>(pages) + 4096 - ACPI_RSDP_V1_SIZE;
    memcpy(at, v1.data(), ACPI_RSDP_V1_SIZE);
    LegacyBlock block("quiet");
    block.bp.acpi_rsdp_addr = reinterpret_cast<uint64_t>(at);
    EXPECT_EQ(immovable(srat_count_immovable()), (Ranges{{0x1000000, 0x1000000}}));
    munmap(pages, 2 * 4096);
}

TEST_F(FirmwareTables, SratRootTableAndOptions)
{
    // The two SRATs differ in their base, so the result tells which root table was followed.
    Srat in_rsdt, in_xsdt;
    in_rsdt.range({0x1000000, 0x1000000, 1});
    in_xsdt.range({0x7000000, 0x1000000, 1});
    uint64_t rsdt_srat = arena.put(in_rsdt.done()), xsdt_srat = arena.put(in_xsdt.done());
    // A table that is not the SRAT comes first; a 0 entry is skipped.
    std::vector<uint8_t> facp(36, 0);
    memcpy(facp.data(), "FACP", 4);
    uint64_t other = arena.put(facp);
    uint64_t xsdt = root_table(arena, "XSDT", {0, other, xsdt_srat}, 8);
    uint64_t rsdt = root_table(arena, "RSDT", {other, rsdt_srat}, 4);
    uint64_t v2 = arena.put(rsdp(2, static_cast<uint32_t>(rsdt), xsdt));
    // This RSDP carries an XSDT address too, but with revision 0 the RSDT must be used.
    uint64_t v0 = arena.put(rsdp(0, static_cast<uint32_t>(rsdt), xsdt));

    // The rows cover which root table is taken, acpi=off matched as a whole value, and acpi_rsdp
    // values that are zero, unreadable or too long, after which the block's address is used.
    struct Case {
        std::string cmdline;
        uint64_t block_rsdp;
        Ranges want;
    } cases[] = {
        {"quiet", v2, {{0x7000000, 0x1000000}}},
        {"acpi=off", v2, {}},
        {"acpi=offx", v2, {{0x7000000, 0x1000000}}},
        {"acpi=rsdt", v2, {{0x1000000, 0x1000000}}},
        {"quiet", v0, {{0x1000000, 0x1000000}}},
        {"acpi_rsdp=0x0", v2, {{0x7000000, 0x1000000}}},
        {"acpi_rsdp=zz", v2, {{0x7000000, 0x1000000}}},
        {"acpi_rsdp=0123456789abcdef012", v2, {{0x7000000, 0x1000000}}},
        {"quiet", 0, {}},
    };
    char hex[32];
    // The address is known only at run time, so this option cannot be a row of the table.
    snprintf(hex, sizeof hex, "acpi_rsdp=%llx", static_cast<unsigned long long>(v2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        legacy_state_reset();
        LegacyBlock block(c.cmdline);
        block.bp.acpi_rsdp_addr = c.block_rsdp;
        uart_base_port = 0x3F8;
        EXPECT_EQ(immovable(srat_count_immovable()), c.want);
        std::string out = serial_output();
        // The longest accepted value has 18 characters, 0x and 16 digits, behind a 10-character
        // option name. The row with 19 digits is 29 long and must print the message; the other
        // rows must not.
        bool too_long = c.cmdline.size() > 10 + 18 && c.cmdline.rfind("acpi_rsdp=", 0) == 0;
        EXPECT_EQ(out.find("acpi_rsdp= value too long; ignoring") != std::string::npos, too_long) << out;
    }
    // The option's address takes the block's place.
    legacy_state_reset();
    // No RSDP address is set in this block, so the SRAT can be found just through the option.
    LegacyBlock block(hex);
    EXPECT_EQ(immovable(srat_count_immovable()), (Ranges{{0x7000000, 0x1000000}}));
}

}  // namespace
