// The legacy path's placement choice with a scripted random source
// (scripted_random.cpp): the memory options, the slot areas each region
// gives, what is kept clear, and the physical and virtual choice.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <bootproto/boot_params.h>
#include <efi/memory.h>

#include "boot_state.h"
#include "early_heap.h"
#include "kaslr_placement.h"
#include "paging_levels.h"
#include "scripted_random.h"
#include "soft_reserve.h"

// Runs the placement code against hand-built boot parameters and checks which slots it offers and
// which one it takes. Most tests fill in a memory map and perhaps a command line, call choose(),
// then read the slot areas back from the global kaslr state; a few call the region and slot
// functions directly. Because that state is global and slot areas accumulate in it, SetUp() runs
// before each test and again between cases inside a test. A new SetUp() also clears the boot
// parameters, so maps and pointers must be filled in again after it.
bool operator==(const slot_area& a, const slot_area& b)
{
    return a.start == b.start && a.count == b.count;
}

// Found by argument-dependent lookup, so it has to stay in the namespace of slot_area, outside the
// anonymous one, for failed expectations to print readable areas.
void PrintTo(const slot_area& a, std::ostream* os)
{
    *os << "{" << std::hex << a.start << ", " << std::dec << a.count << "}";
}

namespace {

constexpr uint64_t MIB = 0x100000;
constexpr uint64_t GIB = 0x40000000;
// 68 MiB. Slots are 2 MiB apart and the whole image must fit, so a free range of S MiB gives (S -
// 68) / 2 + 1 slots: 1024 MiB gives 479. The expected counts below come from this formula, except
// where a test passes a smaller image size.
constexpr uint64_t IMAGE = 0x4400000;
constexpr uint64_t OUTPUT = 0x1000000;

class Placement : public testing::Test {
protected:
    void SetUp() override
    {
        kaslr = {};
        immovable_count = 0;
        paging_5level = false;
        soft_reserve_set(true);
        early_heap = {};
        early_heap_init();
        scripted_random::reset();
        bp = {};
        active_boot_params = &bp;
        bp.hdr.init_size = 0x800000;
    }
    void TearDown() override { active_boot_params = nullptr; }

    // The boot parameters hold only the address, split into two 32-bit halves, so the text is kept
    // in a member that outlives the call.
    void cmdline(const char* text)
    {
        line = text;
        uint64_t a = reinterpret_cast<uint64_t>(line.c_str());
        bp.hdr.cmd_line_ptr = static_cast<uint32_t>(a);
        bp.ext_cmd_line_ptr = static_cast<uint32_t>(a >> 32);
    }
    void e820(std::vector<e820_record> records)
    {
        bp.e820_entries = static_cast<uint8_t>(records.size());
        for (size_t i = 0; i < records.size(); i++)
            bp.e820_table[i] = records[i];
    }
    // Lays descriptors out desc_size bytes apart, as firmware may use a stride larger than the
    // structure. The copy is capped at the stride, so a small one truncates each entry instead of
    // spilling into the next. The map member keeps the bytes alive while efi_info points at them.
    void efi_map(std::vector<EFI_MEMORY_DESCRIPTOR> descriptors, uint32_t desc_size = 48)
    {
        map.assign(descriptors.size() * desc_size, 0);
        for (size_t i = 0; i < descriptors.size(); i++)
            memcpy(map.data() + i * desc_size, &descriptors[i], std::min<size_t>(desc_size, sizeof descriptors[i]));
        uint64_t a = reinterpret_cast<uint64_t>(map.data());
        bp.efi_info.loader_signature = EFI64_LOADER_SIGNATURE;
        bp.efi_info.map_lo = static_cast<uint32_t>(a);
        bp.efi_info.map_hi = static_cast<uint32_t>(a >> 32);
        bp.efi_info.desc_size = desc_size;
        bp.efi_info.map_size = static_cast<uint32_t>(map.size());
    }
    struct Choice {
        uint64_t output, virt;
    };
    // The physical value is scripted first because that draw comes first. Both locations start at
    // 16 MiB, so an unchanged result means that nothing was chosen.
    Choice choose(uint64_t physical_random = 0, uint64_t virtual_random = 0)
    {
        scripted_random::values = {physical_random, virtual_random};
        uint64_t output = OUTPUT, virt = 0x1000000;
        kaslr_choose_location(0x100000, &output, IMAGE, &virt);
        return {output, virt};
    }
    std::vector<slot_area> areas() const
    {
        return std::vector<slot_area>(kaslr.slot_areas, kaslr.slot_areas + kaslr.slot_area_count);
    }

    boot_params bp{};
    std::string line;
    std::vector<uint8_t> map;
};

const e820_record ONE_GIB_AT_ONE_GIB = {GIB, GIB, AddressRangeMemory};

TEST_F(Placement, NokaslrKeepsEverything)
{
    e820({ONE_GIB_AT_ONE_GIB});
    cmdline("quiet nokaslr");
    Choice c = choose(5, 5);
    EXPECT_EQ(c.output, OUTPUT);
    EXPECT_EQ(c.virt, 0x1000000u);
    EXPECT_EQ(bp.hdr.loadflags & KASLR_FLAG, 0);
    // Not even one random value may be drawn when the option is present.
    EXPECT_TRUE(scripted_random::purposes.empty());
}

TEST_F(Placement, WithoutACommandLineTheChoiceStillRuns)
{
    e820({ONE_GIB_AT_ONE_GIB, {3 * GIB, GIB, AddressRangeReserved}});
    // 957 modulo 479 slots is 478, the last slot: it starts 956 MiB into the region, and the 68
    // MiB image ends exactly at 2 GiB.
    Choice c = choose(478 + 479, 470);
    EXPECT_EQ(bp.hdr.loadflags & KASLR_FLAG, KASLR_FLAG);
    EXPECT_EQ(kaslr.avoid_list[2].size, 0u);
    EXPECT_EQ(areas(), (std::vector<slot_area>{{GIB, 479}}));
    EXPECT_EQ(c.output, GIB + 478 * 2 * MIB) << "the random value modulo the slot total";
    EXPECT_EQ(c.virt, 0x3BC00000u) << "the last of 471 virtual slots";
    EXPECT_EQ(scripted_random::purposes, (std::vector<std::string>{"Physical", "Virtual"}));
}

// Parsing order matters here: "mem=0" and "--" both end the scan, so the memmap after them has no
// effect, and hugepages counts only once a 1G hugepagesz has been seen. A memmap size with no
// address, or with address 0, lowers the memory limit, while "@" leaves it alone.
TEST_F(Placement, MemoryOptions)
{
    struct Case {
        const char* cmdline;
        std::vector<slot_area> want;
        uint64_t memory_limit;
        // Four memmap regions can be kept clear. A fifth in the same comma list sets the flag and
        // leaves no physical slots at all; a fifth in an option of its own is ignored, so the area
        // from 1402 MiB runs on past 1500 MiB with 290 slots.
        bool overflow = false;
    } cases[] = {
        {"quiet", {{GIB, 479}}, 1ull << 46},
        {"memmap=64M", {}, 64 * MIB},
        {"memmap=64M@0x100000000", {{GIB, 479}}, 1ull << 46},
        {"memmap=64M#0", {}, 64 * MIB},
        {"memmap=exactmap,64M", {{GIB, 479}}, 1ull << 46},
        {"memmap=1M$1200M", {{GIB, 55}, {1202 * MIB, 390}}, 1ull << 46},
        {"memmap=1M$1100M,1M$1200M,1M$1300M,1M$1400M,1M$1500M", {}, 1ull << 46, true},
        {"memmap=1M$1100M memmap=1M$1200M memmap=1M$1300M memmap=1M$1400M memmap=1M$1500M",
         {{GIB, 5}, {1102 * MIB, 16}, {1202 * MIB, 16}, {1302 * MIB, 16}, {1402 * MIB, 290}}, 1ull << 46},
        {"mem=1536M", {{GIB, 223}}, 1536 * MIB},
        {"mem=nopentium", {{GIB, 479}}, 1ull << 46},
        {"mem=0 memmap=64M", {{GIB, 479}}, 1ull << 46},
        {"-- memmap=64M", {{GIB, 479}}, 1ull << 46},
        {"hugepagesz=1G hugepages=1", {}, 1ull << 46},
        {"hugepages=1 hugepagesz=1G", {{GIB, 479}}, 1ull << 46},
        {"hugepagesz=2M hugepages=1", {{GIB, 479}}, 1ull << 46},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        SetUp();
        e820({ONE_GIB_AT_ONE_GIB});
        cmdline(c.cmdline);
        Choice got = choose();
        EXPECT_EQ(areas(), c.want);
        EXPECT_EQ(kaslr.memory_limit, c.memory_limit);
        EXPECT_EQ(kaslr.memmap_overflow, c.overflow);
        // With no area to choose from, the output address stays as passed in, yet the KASLR flag
        // is still set.
        EXPECT_EQ(got.output, c.want.empty() ? OUTPUT : c.want[0].start) << "random 0: the first slot";
        EXPECT_EQ(bp.hdr.loadflags & KASLR_FLAG, KASLR_FLAG);
        EXPECT_EQ(early_heap.live_blocks, 0) << "the copy is released";
    }
}

// The region runs from 768 MiB to 2304 MiB and holds one aligned gigabyte, [1G, 2G), which is
// withheld. The 256 MiB left on either side gives (256 - 68) / 2 + 1 = 95 slots.
TEST_F(Placement, HugePagesKeepWholeGigabytes)
{
    cmdline("hugepagesz=1G hugepages=1");
    e820({{GIB - 256 * MIB, GIB + 512 * MIB, AddressRangeMemory}});
    choose();
    // [768M, 1G) before the kept page, [2G, 2G+256M) after it.
    EXPECT_EQ(areas(), (std::vector<slot_area>{{768 * MIB, 95}, {2 * GIB, 95}}));
    EXPECT_EQ(kaslr.huge_pages_to_keep, 0u);
}

TEST_F(Placement, EfiMapAndItsRules)
{
    auto conventional = [](uint64_t start, uint64_t size, uint64_t attribute = EFI_MEMORY_WB) {
        return EFI_MEMORY_DESCRIPTOR{EfiConventionalMemory, start, 0, size / 4096, attribute};
    };
    // Lies apart from both EFI ranges, so a result at 4 GiB would show that the wrong map was
    // read.
    e820({{4 * GIB, GIB, AddressRangeMemory}});

    efi_map({conventional(GIB, GIB), conventional(3 * GIB, GIB)});
    choose();
    EXPECT_EQ(areas(), (std::vector<slot_area>{{GIB, 479}, {3 * GIB, 479}})) << "the EFI map, not e820";

    SetUp();
    // One reliable descriptor is enough to rule out conventional memory that lacks the attribute.
    efi_map({conventional(GIB, GIB), conventional(3 * GIB, GIB, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE)});
    choose();
    EXPECT_EQ(areas(), (std::vector<slot_area>{{3 * GIB, 479}})) << "only reliable memory";

    SetUp();
    efi_map({conventional(GIB, GIB, EFI_MEMORY_WB | EFI_MEMORY_SP),
             {EfiUnacceptedMemoryType, 3 * GIB, 0, GIB / 4096, 0}});
    choose();
    EXPECT_EQ(areas(), (std::vector<slot_area>{{3 * GIB, 479}})) << "soft-reserved skipped, unaccepted taken";

    SetUp();
    e820({{4 * GIB, GIB, AddressRangeMemory}});
    // 24 bytes cut off the page count and the attributes, so the entries cannot be used.
    efi_map({conventional(GIB, GIB)}, 24);
    choose();
    EXPECT_EQ(areas(), (std::vector<slot_area>{{4 * GIB, 479}})) << "a stride below a descriptor: e820 instead";
}

// Memory at a fixed address inside the candidate region, for setup_data records.
class FixedPage {
public:
    // Setup data is reached through its address as a plain pointer, so the record must really be
    // mapped where the boot parameters say. MAP_FIXED_NOREPLACE keeps existing mappings intact,
    // and comparing the result covers both a failed call and a kernel that treats the address as a
    // mere hint.
    explicit FixedPage(uint64_t address) : address_(address)
    {
        void* p = mmap(reinterpret_cast<void*>(address), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ok_ = p == reinterpret_cast<void*>(address);
    }
    ~FixedPage()
    {
        if (ok_)
            munmap(reinterpret_cast<void*>(address_), 4096);
    }
    bool ok() const { return ok_; }
    template <class T> T* at(uint64_t offset) { return reinterpret_cast<T*>(address_ + offset); }

private:
    uint64_t address_;
    bool ok_;
};

// The indirect record sits at 1400 MiB and describes 1 MiB at 1700 MiB; both must be avoided. Free
// space resumes at the next 2 MiB boundary after each, leaving 376, 298 and 346 MiB, hence 155,
// 116 and 140 slots.
TEST_F(Placement, SetupDataRecordsAndTheirTargetsAreKeptClear)
{
    const uint64_t record = 1400 * MIB;
    FixedPage page(record);
    ASSERT_TRUE(page.ok());
    auto* head = page.at<setup_data>(0);
    *head = {0, SETUP_INDIRECT, sizeof(setup_indirect)};
    *page.at<setup_indirect>(sizeof(setup_data)) = {SETUP_PCI, 0, MIB, 1700 * MIB};
    bp.hdr.setup_data = record;
    e820({ONE_GIB_AT_ONE_GIB});
    choose();
    EXPECT_EQ(areas(), (std::vector<slot_area>{{GIB, 155}, {1402 * MIB, 116}, {1702 * MIB, 140}}));

    // A list that leads back to itself still ends.
    SetUp();
    // The page outlives SetUp(), so only the link changes; the same three areas are expected
    // again.
    head->next = record;
    bp.hdr.setup_data = record;
    e820({ONE_GIB_AT_ONE_GIB});
    choose();
    EXPECT_EQ(kaslr.slot_area_count, 3u);
}

TEST_F(Placement, ImmovableRegionsRestrictTheScan)
{
    // SetUp() zeroed the limit and choose() is not used here, so it is set by hand.
    kaslr.memory_limit = 1ull << 46;
    immovable_regions[0] = {0, GIB + 100 * MIB};
    immovable_regions[1] = {GIB + 500 * MIB, 100 * MIB};
    immovable_count = 2;
    // Only the overlap with each immovable region counts: 100 MiB twice, and a 4 MiB image gives
    // (100 - 4) / 2 + 1 = 49 slots in each. False means the area table still has room.
    EXPECT_FALSE(kaslr_process_region({GIB, GIB}, OUTPUT, 4 * MIB));
    EXPECT_EQ(areas(), (std::vector<slot_area>{{GIB, 49}, {GIB + 500 * MIB, 49}}));
}

TEST_F(Placement, SlotAreasStopAtAHundred)
{
    kaslr.memory_limit = 1ull << 46;
    // Each 4 MiB region fits the 4 MiB image exactly once, so areas and slots grow together until
    // the table is full and the last 20 regions are dropped.
    for (unsigned i = 0; i < 120; i++)
        kaslr_process_region({GIB + i * 8 * MIB, 4 * MIB}, OUTPUT, 4 * MIB);
    EXPECT_EQ(kaslr.slot_area_count, SLOT_AREAS_MAX);
    EXPECT_EQ(kaslr.slot_total, 100u);
    EXPECT_TRUE(kaslr_process_region({3 * GIB, 4 * MIB}, OUTPUT, 4 * MIB));
    EXPECT_EQ(kaslr_slot_address(0), GIB);
    // 199 modulo 100 slots is 99, the single slot of the last stored area.
    EXPECT_EQ(kaslr_slot_address(199), GIB + 99 * 8 * MIB);
}

// The window runs from 16 MiB to 1 GiB, so this image has (1008 - 68) / 2 + 1 = 471 slots and
// index 471 wraps to the first. An image of 1008 MiB fills the window and leaves one slot whatever
// the random value.
TEST_F(Placement, VirtualSlots)
{
    EXPECT_EQ(kaslr_virtual_offset(0, IMAGE), 0x1000000u);
    EXPECT_EQ(kaslr_virtual_offset(470, IMAGE), 0x3BC00000u);
    EXPECT_EQ(kaslr_virtual_offset(471, IMAGE), 0x1000000u);
    EXPECT_EQ(kaslr_virtual_offset(12345, 0x3F000000), 0x1000000u) << "one slot for the whole area";
}

TEST_F(Placement, FiveLevelPagingRaisesTheLimit)
{
    // Must be set before choose(), which raises the limit from 2^46 to 2^52 on seeing it.
    paging_5level = true;
    e820({ONE_GIB_AT_ONE_GIB});
    choose();
    EXPECT_EQ(kaslr.memory_limit, 1ull << 52);
}

}  // namespace
