// Firmware randomness: the placement seed, the random-seed table the kernel
// proper gets (merged from the RNG, the "RandomSeed" variable and an earlier
// table, every freed seed buffer wiped) and the random page placement.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <efi/guids.h>
#include <efi/runtime_services.h>
#include <fake_firmware/rng.h>

#include "firmware.h"
#include "randomness.h"
#include "soft_reserve.h"
#include "stub_state.h"

namespace {

using fake_firmware::Rng;

constexpr UINT32 NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint64_t MIB = 0x100000;

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i);
    return v;
}

class SeedTable : public StubFirmwareTest {
protected:
    // A table as a boot loader installs it: pool memory with the size field.
    random_seed_table* install_previous(const std::vector<uint8_t>& seed)
    {
        void* p = nullptr;
        boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + seed.size(), &p);
        auto* t = static_cast<random_seed_table*>(p);
        t->size = static_cast<uint32_t>(seed.size());
        memcpy(t->bits, seed.data(), seed.size());
        fw().install_configuration_table(RANDOM_SEED_TABLE_GUID, t);
        return t;
    }
    void set_variable(const std::vector<uint8_t>& data, bool read_only = false)
    {
        fw().variables().set(u"RandomSeed", RANDOM_SEED_TABLE_GUID, NV_BS_RT, data, read_only);
    }
    const random_seed_table* installed()
    {
        return static_cast<const random_seed_table*>(fw().configuration_table(RANDOM_SEED_TABLE_GUID));
    }
    std::vector<uint8_t> installed_seed()
    {
        const random_seed_table* t = installed();
        return t ? std::vector<uint8_t>(t->bits, t->bits + t->size) : std::vector<uint8_t>{};
    }
    // The new table passes to the kernel proper.
    void hand_over_installed()
    {
        if (installed() && fw().memory().find(installed()))
            fw().memory().hand_over(installed());
    }
    // Every buffer of seed bytes that was freed held zeros by then.
    void expect_freed_seed_buffers_wiped()
    {
        for (const auto& f : fw().memory().freed())
            if (f.type == EfiACPIReclaimMemory)
                EXPECT_TRUE(f.all_zero) << "freed seed buffer at " << std::hex << f.address;
    }
    std::string console() { return fw().con_out().text(); }
};

TEST_F(SeedTable, RngAloneGivesThirtyTwoBytes)
{
    Rng& rng = fw().module<Rng>();
    rng.install();
    std::vector<uint8_t> want = rng.peek(32);
    EXPECT_EQ(random_seed_table_refresh(), EFI_SUCCESS);
    EXPECT_EQ(installed_seed(), want);
    EXPECT_EQ(fw().memory().find(installed())->type, static_cast<UINT32>(EfiACPIReclaimMemory));
    EXPECT_EQ(fw().memory().find(installed())->size, 36u);
    ASSERT_EQ(rng.requests().size(), 1u);
    EXPECT_FALSE(rng.requests()[0].default_algorithm);
    EXPECT_EQ(memcmp(&rng.requests()[0].algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(console(), "");
    hand_over_installed();
}

TEST_F(SeedTable, WithoutRawTheDefaultAlgorithmFillsIt)
{
    Rng& rng = fw().module<Rng>();
    rng.set_algorithms({EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID});
    rng.install();
    EXPECT_EQ(random_seed_table_refresh(), EFI_SUCCESS);
    EXPECT_EQ(installed()->size, 32u);
    ASSERT_EQ(rng.requests().size(), 2u);
    EXPECT_TRUE(rng.requests()[1].default_algorithm);
    hand_over_installed();
}

TEST_F(SeedTable, RngVariableAndEarlierTableAreMergedInThatOrder)
{
    Rng& rng = fw().module<Rng>();
    rng.install();
    std::vector<uint8_t> from_rng = rng.peek(32), from_variable = pattern(64, 0x40), earlier = pattern(32, 0x90);
    random_seed_table* previous = install_previous(earlier);
    set_variable(from_variable);

    EXPECT_EQ(random_seed_table_refresh(), EFI_SUCCESS);
    std::vector<uint8_t> want = from_rng;
    want.insert(want.end(), from_variable.begin(), from_variable.end());
    want.insert(want.end(), earlier.begin(), earlier.end());
    EXPECT_EQ(installed_seed(), want);
    EXPECT_NE(installed(), previous);
    EXPECT_FALSE(fw().variables().get(u"RandomSeed", RANDOM_SEED_TABLE_GUID)) << "the variable is deleted";
    EXPECT_EQ(fw().memory().was_wiped(previous), true) << "the earlier table is wiped, then freed";
    expect_freed_seed_buffers_wiped();
    hand_over_installed();
}

TEST_F(SeedTable, AnOversizedEarlierTableIsNeitherMergedNorFreed)
{
    fw().module<Rng>().install();
    random_seed_table* previous = install_previous(pattern(600, 1));
    EXPECT_EQ(random_seed_table_refresh(), EFI_SUCCESS);
    EXPECT_EQ(installed()->size, 32u);
    EXPECT_NE(fw().memory().find(previous), nullptr) << "still allocated";
    EXPECT_EQ(previous->size, 600u);
    hand_over_installed();
    fw().memory().hand_over(previous);
}

TEST_F(SeedTable, AVariableThatCannotBeDeletedIsNeverUsed)
{
    random_seed_table* previous = install_previous(pattern(16, 7));
    set_variable(pattern(48, 0x11), true);
    EXPECT_NE(random_seed_table_refresh(), EFI_SUCCESS);
    EXPECT_EQ(installed(), previous) << "the earlier table stays";
    EXPECT_EQ(console(), "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"
                         "EFI stub: WARNING: Retaining bootloader-supplied seed only\r\n");
    expect_freed_seed_buffers_wiped();
    fw().memory().hand_over(previous);

    // With the RNG the table has the RNG's bytes, and the earlier seed, only.
    fw().con_out().clear_capture();
    Rng& rng = fw().module<Rng>();
    rng.install();
    std::vector<uint8_t> want = rng.peek(32);
    std::vector<uint8_t> earlier = pattern(16, 7);
    want.insert(want.end(), earlier.begin(), earlier.end());
    EXPECT_EQ(random_seed_table_refresh(), EFI_SUCCESS);
    EXPECT_EQ(installed_seed(), want);
    expect_freed_seed_buffers_wiped();
    hand_over_installed();
}

TEST_F(SeedTable, FailuresKeepTheEarlierTable)
{
    struct Case {
        const char* name;
        bool rng;
        bool previous;
        const char* fail;
        std::string printed;
    } cases[] = {
        {"nothing to take", false, true, nullptr, ""},
        {"pool", true, true, "AllocatePool",
         "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n"
         "EFI stub: WARNING: Retaining bootloader-supplied seed only\r\n"},
        {"pool without an earlier table", true, false, "AllocatePool",
         "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n"},
        {"rng", true, false, "Rng.GetRNG", "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"},
        {"install", true, true, "InstallConfigurationTable",
         "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"
         "EFI stub: WARNING: Retaining bootloader-supplied seed only\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.rng)
            fw().module<Rng>().install();
        random_seed_table* previous = c.previous ? install_previous(pattern(8, 3)) : nullptr;
        if (c.fail)
            fw().calls().fail_every(c.fail, EFI_DEVICE_ERROR);
        EXPECT_NE(random_seed_table_refresh(), EFI_SUCCESS);
        fw().calls().clear_injections();
        EXPECT_EQ(installed(), previous);
        if (previous)
            EXPECT_EQ(previous->size, 8u);
        EXPECT_EQ(console(), c.printed);
        expect_freed_seed_buffers_wiped();
        if (previous)
            fw().memory().hand_over(previous);
    }
}

TEST_F(SeedTable, PlacementSeedComesFromTheDefaultAlgorithm)
{
    uint64_t seed = 0;
    EXPECT_NE(efi_rng_get(sizeof seed, &seed), EFI_SUCCESS);
    Rng& rng = fw().module<Rng>();
    rng.install();
    std::vector<uint8_t> want = rng.peek(8);
    EXPECT_EQ(efi_rng_get(sizeof seed, &seed), EFI_SUCCESS);
    EXPECT_EQ(memcmp(&seed, want.data(), 8), 0);
    EXPECT_TRUE(rng.requests().back().default_algorithm);
}

// A window of the bank shaped into two free regions, of three and of five
// 2 MiB slots, between reserved ranges.
class RandomPages : public StubFirmwareTest {
protected:
    void SetUp() override
    {
        StubFirmwareTest::SetUp();
        window = fw().memory().base() + 64 * MIB;
        reserve(window + 6 * MIB, 4 * MIB);
        reserve(window + 20 * MIB, 44 * MIB);
    }
    void reserve(uint64_t start, uint64_t bytes, UINT32 type = EfiReservedMemoryType, uint64_t attribute = 0)
    {
        fake_firmware::Region r{type, start, bytes / 4096};
        if (attribute)
            r.attribute |= attribute;
        fw().memory().add_region(r);
    }
    EFI_STATUS place(uint32_t random, EFI_PHYSICAL_ADDRESS* at, uint64_t size = 2 * MIB)
    {
        EFI_STATUS s = random_pages_alloc(size, 2 * MIB, at, random, EfiLoaderCode, window, window + 64 * MIB - 1);
        if (s == EFI_SUCCESS)
            fw().memory().hand_over(reinterpret_cast<void*>(*at));
        return s;
    }
    uint64_t window = 0;
};

TEST_F(RandomPages, TheRandomValueSpreadsOverTheSlots)
{
    struct Case {
        uint32_t random;
        uint64_t offset;
    } cases[] = {
        {0, 0},                     // the first slot in map order
        {0x20000000, 2 * MIB},      // target 1
        {0x80000000, 12 * MIB},     // target 4: the second slot of the second region
        {0xFFFFFFFF, 18 * MIB},     // target 7: the last one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.random);
        TearDown();
        SetUp();
        EFI_PHYSICAL_ADDRESS at = 0;
        ASSERT_EQ(place(c.random, &at), EFI_SUCCESS);
        EXPECT_EQ(at - window, c.offset);
        const fake_firmware::Allocation* a = fw().memory().find(reinterpret_cast<void*>(at));
        EXPECT_EQ(a->type, static_cast<UINT32>(EfiLoaderCode));
        EXPECT_EQ(a->size, 2 * MIB);
    }
}

TEST_F(RandomPages, RegionsAreClippedAndTooSmallOnesHaveNoSlot)
{
    // 5 MiB needs three slots' worth: the first region (6 MiB) has one start,
    // the second (10 MiB) three.
    EFI_PHYSICAL_ADDRESS at = 0;
    ASSERT_EQ(place(0xFFFFFFFF, &at, 5 * MIB), EFI_SUCCESS);
    EXPECT_EQ(at - window, 14 * MIB);
    // 12 MiB fits nowhere in the window.
    EXPECT_EQ(place(0, &at, 12 * MIB), EFI_OUT_OF_RESOURCES);
}

TEST_F(RandomPages, OnlyMoreReliableMemoryWhenThereIsAny)
{
    // A small reliable region inside the second one: the larger ordinary ones
    // take no part.
    for (uint32_t random : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(random);
        TearDown();
        SetUp();
        fw().memory().add_region({EfiConventionalMemory, window + 16 * MIB, (2 * MIB) / 4096,
                                  EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE});
        EFI_PHYSICAL_ADDRESS at = 0;
        ASSERT_EQ(place(random, &at), EFI_SUCCESS);
        EXPECT_EQ(at - window, 16 * MIB);
    }
}

TEST_F(RandomPages, SoftReservedAndHotPluggableMemoryIsSkipped)
{
    reserve(window, 6 * MIB);  // the first region is gone
    fw().memory().add_region({EfiConventionalMemory, window + 10 * MIB, (4 * MIB) / 4096,
                              EFI_MEMORY_WB | EFI_MEMORY_SP});
    EFI_PHYSICAL_ADDRESS at = 0;
    ASSERT_EQ(place(0, &at), EFI_SUCCESS);
    EXPECT_EQ(at - window, 14 * MIB) << "the soft-reserved start of the second region is skipped";

    soft_reserve_set(false);
    EXPECT_EQ(place(0, &at), EFI_NOT_FOUND) << "offered now, but the firmware does not hand out soft-reserved pages";
}

TEST_F(RandomPages, TheMapCopyIsFreedWhateverHappens)
{
    EFI_PHYSICAL_ADDRESS at = 0;
    fw().calls().fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(place(0, &at), EFI_OUT_OF_RESOURCES);
    fw().calls().fail("GetMemoryMap", 4, EFI_DEVICE_ERROR);
    EXPECT_NE(place(0, &at), EFI_SUCCESS);
    // TearDown reports any pool left behind.
}

}  // namespace
