// The legacy path's identity map: entries the mapping routine makes at four and
// five levels, the map identmap_init builds over the 32-bit entry's tables or a
// fresh top table, the page-fault handler's error codes and report, a page
// split for new attributes, and the setup_data records read only once the new
// tables are in use (a fault on other tables would repeat for ever).
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "fake_hw.h"
#include "identmap.h"
#include "idt.h"
#include "image_layout.h"
#include "legacy_state.h"
#include "page_fault.h"
#include "paging_levels.h"
#include "sev.h"

namespace {

constexpr uint64_t MIB2 = 0x200000;
constexpr uint64_t GIB = 0x40000000;
// Bits 12 to 51 of an entry, where the page address lies. The flags in the low 12 bits and the
// bits from 52 up fall outside it, but an encryption bit at 47 falls inside.
constexpr uint64_t ADDRESS = 0x000FFFFFFFFFF000;

uint64_t* table(uint64_t entry)
{
    return reinterpret_cast<uint64_t*>(entry & ADDRESS);
}

// The 2 MiB-level entry that maps address below top (0 when a level is missing).
uint64_t pmd_entry(uint64_t top, uint64_t address)
{
    uint64_t* t = reinterpret_cast<uint64_t*>(top);
    uint64_t e = paging_5level ? t[(address >> 48) & 511] : 0;
    if (paging_5level) {
        if (!(e & PTE_PRESENT))
            return 0;
        t = table(e);
    }
    // From here the walk is the same for both modes, 9 index bits a level. For 7 GiB + 10 MiB the
    // indices are 0, 7 and, in the directory, 5.
    e = t[(address >> 39) & 511];
    if (!(e & PTE_PRESENT))
        return 0;
    e = table(e)[(address >> 30) & 511];
    if (!(e & PTE_PRESENT))
        return 0;
    return table(e)[(address >> 21) & 511];
}

// Page-aligned table pages for a mapping routine.
struct Pages {
    // Table entries hold only page-aligned addresses, hence aligned_alloc. info.context points at
    // this object's own pool, so a Pages must stay where it was built. used starts at 0; a test
    // that takes page 0 as its top table sets used to 4096 first, or the allocator would hand that
    // page out again.
    explicit Pages(size_t n) : memory(static_cast<uint64_t*>(aligned_alloc(4096, n * 4096)))
    {
        memset(memory, 0, n * 4096);
        pool = {reinterpret_cast<uint64_t>(memory), n * 4096, 0};
        info.alloc_page = identmap_alloc_page;
        info.context = &pool;
        info.page_flags = IDENTMAP_LEAF_FLAGS;
    }
    ~Pages() { free(memory); }
    uint64_t* page(size_t i) const { return memory + 512 * i; }
    uint64_t* memory;
    table_pages pool;
    mapping_info info{};
};

class IdentityMap : public LegacyTest {
protected:
    void SetUp() override
    {
        LegacyTest::SetUp();
        uart_base_port = 0x3F8;
    }
    static void five_levels()
    {
        paging_5level = 1;
        top_level_shift = 48;
        p4d_entries = 512;
    }
};

TEST_F(IdentityMap, FourLevelEntries)
{
    Pages pages(8);
    uint64_t* top = pages.page(0);
    pages.pool.used = 4096;
    // Across a 1 GiB boundary, and into the second 512 GiB.
    ASSERT_EQ(kernel_ident_mapping_init(&pages.info, top, GIB - MIB2 + 5, GIB + MIB2 + 1), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&pages.info, top, (1ull << 39) + 3 * MIB2, (1ull << 39) + 4 * MIB2), 0);

    EXPECT_EQ(top[0] & ~ADDRESS, IDENTMAP_TABLE_FLAGS | PTE_SOFTWARE_58);
    uint64_t* pud = table(top[0]);
    EXPECT_EQ(pud[0] & ~ADDRESS, IDENTMAP_TABLE_FLAGS) << "third-level entries carry no software bit";
    // The first range is widened to whole 2 MiB pages: its start, 5 bytes into a page, goes down
    // to 1 GiB - 2 MiB and its end, 1 byte into one, goes up to 1 GiB + 4 MiB. That makes three
    // leaves, entry 511 of one directory and entries 0 and 1 of the next.
    EXPECT_EQ(table(pud[0])[511], (GIB - MIB2) | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(table(pud[1])[0], GIB | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(table(pud[1])[1], (GIB + MIB2) | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(table(pud[1])[2], 0u);
    EXPECT_EQ(table(pud[0])[510], 0u);
    EXPECT_EQ(pmd_entry(reinterpret_cast<uint64_t>(top), (1ull << 39) + 3 * MIB2),
              ((1ull << 39) + 3 * MIB2) | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(pages.pool.used, 6 * 4096u) << "top, two third-level tables, three directories";

    // Existing entries win, a 32-bit-entry leaf (0x183) included.
    table(pud[1])[3] = (GIB + 3 * MIB2) | 0x183;
    // Of the four entries in this range, 0, 1 and 3 are present already, so entry 2 is the only
    // one filled in and no table page is drawn.
    ASSERT_EQ(kernel_ident_mapping_init(&pages.info, top, GIB, GIB + 4 * MIB2), 0);
    EXPECT_EQ(table(pud[1])[3], (GIB + 3 * MIB2) | 0x183);
    EXPECT_EQ(table(pud[1])[2], (GIB + 2 * MIB2) | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(pages.pool.used, 6 * 4096u);
}

TEST_F(IdentityMap, FiveLevelEntries)
{
    five_levels();
    Pages pages(12);
    uint64_t* top = pages.page(0);
    pages.pool.used = 4096;
    // The two leaves lie either side of the 2^48 boundary: the first uses entry 511 at each level
    // below top[0], the second entry 0 at each level below top[1], so they share nothing but the
    // top table.
    uint64_t at = (1ull << 48) - MIB2;
    ASSERT_EQ(kernel_ident_mapping_init(&pages.info, top, at, at + 2 * MIB2), 0);
    EXPECT_EQ(top[0] & ~ADDRESS, IDENTMAP_TABLE_FLAGS | PTE_SOFTWARE_58);
    EXPECT_EQ(top[1] & ~ADDRESS, IDENTMAP_TABLE_FLAGS | PTE_SOFTWARE_58);
    uint64_t* p4d = table(top[0]);
    EXPECT_EQ(p4d[511] & ~ADDRESS, IDENTMAP_TABLE_FLAGS | PTE_SOFTWARE_58);
    EXPECT_EQ(table(top[1])[0] & ~ADDRESS, IDENTMAP_TABLE_FLAGS | PTE_SOFTWARE_58);
    EXPECT_EQ(pmd_entry(reinterpret_cast<uint64_t>(top), at), at | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(pmd_entry(reinterpret_cast<uint64_t>(top), at + MIB2), (at + MIB2) | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(pages.pool.used, 7 * 4096u) << "top, and per side a level-4, level-3 and directory page";
}

TEST_F(IdentityMap, TheEncryptionBitAndOffsetReachTheEntries)
{
    encryption_mask = 1ull << 47;
    Pages pages(4);
    pages.info.page_flags = IDENTMAP_LEAF_FLAGS | encryption_mask;
    // The offset is added to the physical address to give the virtual one: 0x1000000 / 0x200000 =
    // 8, so physical 0 lands in directory entry 8.
    pages.info.offset = 0x1000000;
    pages.pool.used = 4096;
    ASSERT_EQ(kernel_ident_mapping_init(&pages.info, pages.page(0), 0, MIB2), 0);
    EXPECT_EQ(pages.info.table_flags, IDENTMAP_TABLE_FLAGS | encryption_mask) << "set on first use";
    // Bit 47 lies within ADDRESS, so it must be cleared before an entry's address is used as a
    // pointer.
    uint64_t* pud = table(pages.page(0)[0] & ~encryption_mask);
    EXPECT_EQ(table(pud[0] & ~encryption_mask)[8], IDENTMAP_LEAF_FLAGS | encryption_mask)
        << "virtual 16 MiB holds physical 0";
}

TEST_F(IdentityMap, WithoutTablePagesTheMappingFails)
{
    Pages pages(2);
    pages.pool.used = 4096;
    // Page 0 is the top table and page 1 becomes the third-level table, which leaves nothing for
    // the directory.
    EXPECT_EQ(kernel_ident_mapping_init(&pages.info, pages.page(0), 0, MIB2), IDENTMAP_NO_MEMORY);

    // Through identmap_add_range it is fatal.
    identmap_info = pages.info;
    identmap_top = reinterpret_cast<uint64_t>(pages.page(0));
    // The copied info still has its context pointing at pages.pool, so filling that pool also
    // starves identmap_add_range.
    pages.pool.used = pages.pool.size;
    EXPECT_EQ(FAKE_HW_RUN(identmap_add_range(5 * GIB, 5 * GIB + 1)), fake_hw::Stop::halted);
    EXPECT_EQ(serial_output(), "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

// The 32-bit entry's four-level map of 4 GiB at the start of the page-table
// area, as its assembly builds it.
void boot_entry_tables()
{
    // Counted in 512-entry pages: page 0 is the top table, page 1 the third level, pages 2 to 5
    // four directories. Their 2048 entries of 2 MiB make up the 4 GiB.
    auto* area = reinterpret_cast<uint64_t*>(page_table_area);
    memset(area, 0, PAGE_TABLE_AREA_SIZE);
    area[0] = reinterpret_cast<uint64_t>(area + 512) | 7;
    for (int i = 0; i < 4; i++)
        area[512 + i] = reinterpret_cast<uint64_t>(area + 1024 + 512 * i) | 7;
    for (uint64_t i = 0; i < 2048; i++)
        area[1024 + i] = i * MIB2 | 0x183;
}

TEST_F(IdentityMap, InitGrowsTheBootEntryTables)
{
    boot_entry_tables();
    std::vector<uint8_t> before(page_table_area, page_table_area + BOOT_ENTRY_TABLES_SIZE);
    LegacyBlock block("quiet");
    // Extra low bits in CR3 must not hide that the area's tables are in use; identmap_top comes
    // out without them.
    fake_hw::state().cr3 = image_address(page_table_area) | 0x18;
    identmap_init(&block.bp);

    EXPECT_EQ(identmap_top, image_address(page_table_area));
    EXPECT_EQ(identmap_pages.base, image_address(page_table_area) + BOOT_ENTRY_TABLES_SIZE);
    EXPECT_EQ(identmap_pages.size, PAGE_TABLE_AREA_SIZE - BOOT_ENTRY_TABLES_SIZE);
    EXPECT_EQ(fake_hw::state().cr3_writes, std::vector<uint64_t>{identmap_top});
    // The first 4 GiB stay as they were; the image and the block are mapped besides.
    EXPECT_EQ(memcmp(page_table_area, before.data(), 8), 0);
    // Together with the line above, this leaves out only entries 1 to 511 of the top table, the
    // ones that may gain new addresses from 512 GiB up.
    EXPECT_EQ(memcmp(page_table_area + 4096, before.data() + 4096, BOOT_ENTRY_TABLES_SIZE - 4096), 0);
    uint64_t head = image_address(_head), block_at = reinterpret_cast<uint64_t>(&block.bp);
    uint64_t line = reinterpret_cast<uint64_t>(block.cmdline.c_str());
    // Finding these flags, not 0x183, relies on the test's own addresses lying above 4 GiB, since
    // existing entries win.
    EXPECT_EQ(pmd_entry(identmap_top, head), (head & ~(MIB2 - 1)) | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(pmd_entry(identmap_top, image_address(_end) - 1), ((image_address(_end) - 1) & ~(MIB2 - 1)) | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(pmd_entry(identmap_top, block_at), (block_at & ~(MIB2 - 1)) | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(pmd_entry(identmap_top, line), (line & ~(MIB2 - 1)) | IDENTMAP_LEAF_FLAGS);
}

TEST_F(IdentityMap, InitOverTheLoaderTablesStartsAFreshTop)
{
    // The area starts out full of old entries, so the top table taken from it has to be cleared
    // first.
    boot_entry_tables();
    five_levels();
    Pages loader(1);
    LegacyBlock block;
    fake_hw::state().cr3 = reinterpret_cast<uint64_t>(loader.page(0));
    identmap_init(&block.bp);
    EXPECT_EQ(identmap_pages.base, image_address(page_table_area));
    EXPECT_EQ(identmap_pages.size, PAGE_TABLE_AREA_SIZE);
    EXPECT_EQ(identmap_top, image_address(page_table_area)) << "the area's first page, cleared";
    EXPECT_EQ(fake_hw::state().cr3_writes, std::vector<uint64_t>{identmap_top});
    uint64_t block_at = reinterpret_cast<uint64_t>(&block.bp);
    EXPECT_EQ(pmd_entry(identmap_top, block_at), (block_at & ~(MIB2 - 1)) | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(pmd_entry(identmap_top, 5 * GIB), 0u) << "nothing of the loader's map is kept";
}

// A record of setup_data in a page that the "processor" reaches only once the
// page-fault handler has mapped it into the tables in use (CR3). A handler that
// maps into other tables would see the same fault again.
struct FaultingRecord {
    // A signal handler gets no object pointer, so it finds the record here; only one record can be
    // active at a time.
    static FaultingRecord* current;
    uint8_t* page;
    unsigned faults = 0;
    unsigned futile = 0;
    sigjmp_buf loop;

    FaultingRecord()
    {
        page = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        auto* record = reinterpret_cast<setup_data*>(page);
        record->next = 0;
        record->type = 99;
        record->len = 4096 - sizeof(setup_data);
        // Access is taken away only after the record is written. Its len fills the page exactly,
        // so header and data end at the page's last byte.
        mprotect(page, 4096, PROT_NONE);
        current = this;
        struct sigaction sa {};
        sa.sa_sigaction = on_fault;
        // SA_NODEFER leaves SIGSEGV unblocked while the handler runs; a nested fault would
        // otherwise end the process and not reach on_fault.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaction(SIGSEGV, &sa, &previous);
    }
    ~FaultingRecord()
    {
        sigaction(SIGSEGV, &previous, nullptr);
        munmap(page, 4096);
        current = nullptr;
    }
    static void on_fault(int, siginfo_t* info, void*)
    {
        FaultingRecord* r = current;
        uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
        // The subtraction is unsigned, so an address below the page wraps to a huge value and one
        // comparison covers both ends. A fault elsewhere is a real crash and aborts.
        if (!r || address - reinterpret_cast<uint64_t>(r->page) >= 4096)
            abort();
        r->faults++;
        fake_hw::state().cr2 = address;
        exception_frame frame{};
        frame.rip = image_address(_head) + 0x42;
        page_fault_handler(&frame, 0);
        // Returning from the handler repeats the faulting read. It succeeds only if the page was
        // opened, which stands for the mapping having reached the tables CR3 names; otherwise the
        // same fault returns, and after three the jump breaks the loop.
        if ((fake_hw::state().cr3 & ADDRESS) == identmap_top) {
            mprotect(r->page, 4096, PROT_READ | PROT_WRITE);
        } else if (++r->futile == 3) {
            siglongjmp(r->loop, 1);
        }
    }
    struct sigaction previous {};
};
FaultingRecord* FaultingRecord::current;

TEST_F(IdentityMap, SetupDataIsReadOnlyOnceTheNewTablesAreInUse)
{
    boot_entry_tables();
    Pages loader(1);
    LegacyBlock block;
    FaultingRecord record;
    block.bp.hdr.setup_data = reinterpret_cast<uint64_t>(record.page);
    fake_hw::state().cr3 = reinterpret_cast<uint64_t>(loader.page(0));
    bool looped = false;
    fake_hw::Stop stop = fake_hw::Stop::none;
    if (sigsetjmp(record.loop, 1) == 0)
        stop = FAKE_HW_RUN(identmap_init(&block.bp));
    else
        looped = true;
    EXPECT_FALSE(looped) << "the same fault came back three times";
    EXPECT_EQ(stop, fake_hw::Stop::none) << serial_output();
    // One is exact: none would mean the record was never read, and the page stays open after the
    // first.
    EXPECT_EQ(record.faults, 1u);
    uint64_t at = reinterpret_cast<uint64_t>(record.page);
    EXPECT_EQ(pmd_entry(identmap_top, at), (at & ~(MIB2 - 1)) | IDENTMAP_LEAF_FLAGS);
    EXPECT_EQ(pmd_entry(identmap_top, at + 4096 - 1), ((at + 4095) & ~(MIB2 - 1)) | IDENTMAP_LEAF_FLAGS);
}

// A map in use, so that the handler may map.
class PageFaults : public IdentityMap {
protected:
    void SetUp() override
    {
        IdentityMap::SetUp();
        boot_entry_tables();
        fake_hw::state().cr3 = image_address(page_table_area);
        identmap_init(&block.bp);
        // Drops whatever the set-up printed, so serial_output() shows only what the test causes.
        fake_hw::state().port_writes.clear();
    }
    LegacyBlock block;
};

TEST_F(PageFaults, ErrorCodes)
{
    struct Case {
        uint64_t error_code;
        bool mapped;  // else the report
    } cases[] = {
        {0x0, true},   // read of a page that is not present
        {0x2, true},   // write of one
        {0x10, true},  // instruction fetch
        {0x1, false},  // protection, present page
        {0x3, false},  // write to a present page
        {0x4, false},  // user access
        {0x8, false},  // reserved bit
        {0x9, false},
    };
    // Beyond the 4 GiB of the boot tables: third-level entry 7, directory entry 5. The report
    // prints CR2 rounded down to 2 MiB, here 0x00000001c0a00000.
    uint64_t address = 7 * GIB + 5 * MIB2 + 0x1234;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_code);
        fake_hw::state().port_writes.clear();
        fake_hw::state().cr2 = address;
        exception_frame frame{};
        frame.rip = image_address(_head) + 0xABC;
        auto stop = FAKE_HW_RUN(page_fault_handler(&frame, c.error_code));
        if (c.mapped) {
            EXPECT_EQ(stop, fake_hw::Stop::none);
            EXPECT_EQ(pmd_entry(identmap_top, address), (address & ~(MIB2 - 1)) | IDENTMAP_LEAF_FLAGS);
            EXPECT_EQ(serial_output(), "");
        } else {
            EXPECT_EQ(stop, fake_hw::Stop::halted);
            char want[256];
            snprintf(want, sizeof want,
                     "Unexpected page-fault:\r\nError Code: %016llx\r\nCR2: 0x%016llx\r\n"
                     "RIP relative to _head: 0x0000000000000abc\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted",
                     static_cast<unsigned long long>(c.error_code),
                     static_cast<unsigned long long>(address & ~(MIB2 - 1)));
            EXPECT_EQ(serial_output(), want);
        }
    }
}

TEST_F(PageFaults, AFaultOnOtherTablesIsReportedNotMapped)
{
    Pages other(1);
    // With CR3 at identmap_top, error code 0 would lead to a new mapping; CR3 naming another table
    // is what makes this fault fatal.
    fake_hw::state().cr3 = reinterpret_cast<uint64_t>(other.page(0));
    fake_hw::state().cr2 = 9 * GIB;
    exception_frame frame{};
    frame.rip = image_address(_head) + 0x10;
    EXPECT_EQ(FAKE_HW_RUN(page_fault_handler(&frame, 0)), fake_hw::Stop::halted);
    EXPECT_EQ(serial_output().rfind("Unexpected page-fault:\r\nError Code: 0000000000000000\r\nCR2: 0x0000000240000000", 0), 0u)
        << serial_output();
    EXPECT_EQ(pmd_entry(identmap_top, 9 * GIB), 0u);
}

TEST_F(PageFaults, ASplitPageKeepsItsNeighboursMapped)
{
    alignas(4096) static uint8_t buffer[3 * 4096];
    uint64_t address = reinterpret_cast<uint64_t>(buffer + 4096);
    identmap_add_range(address, address + 1);
    ASSERT_EQ(page_set_not_present(address), 0);
    uint64_t pmd = pmd_entry(identmap_top, address);
    EXPECT_EQ(pmd & ~ADDRESS, IDENTMAP_TABLE_FLAGS) << "the 2 MiB leaf became a table";
    uint64_t* pte = table(pmd);
    uint64_t base = address & ~(MIB2 - 1);
    for (uint64_t i = 0; i < 512; i++) {
        // Entry i covers base + i * 4096. PTE_LARGE has to go, as the same bit means something
        // else in a 4 KiB entry.
        uint64_t want = (base + i * 4096) | (IDENTMAP_LEAF_FLAGS & ~PTE_LARGE);
        if (base + i * 4096 == address)
            want &= ~PTE_PRESENT;
        ASSERT_EQ(pte[i], want) << i;
    }
    // Writing CR3 drops stale translations, without which the processor might go on using the old
    // 2 MiB one.
    EXPECT_EQ(fake_hw::state().cr3_writes.back(), identmap_top);
    // A second change finds the split table.
    ASSERT_EQ(page_set_clear_flags(address, PTE_PRESENT, 0), 0);
    EXPECT_EQ(pte[(address >> 12) & 511], address | (IDENTMAP_LEAF_FLAGS & ~PTE_LARGE));
    // Another 2 MiB leaf, and no page left for its split: -12.
    void* far = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint64_t other = reinterpret_cast<uint64_t>(far);
    // In the same 2 MiB region the leaf would be split already, and no table page would be needed.
    ASSERT_NE(other & ~(MIB2 - 1), base);
    identmap_add_range(other, other + 1);
    // Set after identmap_add_range, which may need table pages itself.
    identmap_pages.used = identmap_pages.size;
    EXPECT_EQ(page_set_not_present(other), IDENTMAP_NO_MEMORY);
    EXPECT_EQ(pmd_entry(identmap_top, other), (other & ~(MIB2 - 1)) | IDENTMAP_LEAF_FLAGS);
    munmap(far, 4096);
}

}  // namespace
