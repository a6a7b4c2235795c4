// Five-level paging from the EFI stub: the trampoline made while boot services
// exist, and the switch after leaving them in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fake_firmware/firmware.h>

#include "fake_hw.h"
#include "firmware.h"
#include "options.h"
#include "owners.h"
#include "paging5.h"
#include "paging_levels.h"
#include "stub_state.h"

namespace {

class Paging5 : public StubFirmwareTest {
protected:
    // CPUID leaf 0 reports 7 as the highest leaf, so leaf 7 counts; its third word, ECX, carries
    // LA57 in bit 16.
    static void la57_processor(bool has)
    {
        fake_hw::state().cpuid[{0, 0}] = {7, 0, 0, 0};
        fake_hw::state().cpuid[{7, 0}] = {0, 0, has ? 1u << 16 : 0u, 0};
    }
};

TEST_F(Paging5, TheTrampolineHoldsTheToggleAndItsGdtBelow4G)
{
    la57_processor(true);
    PagesOwner trampoline;
    ASSERT_EQ(efi_setup_5level_paging(&trampoline), EFI_SUCCESS);
    ASSERT_NE(la57_toggle, nullptr);
    // The owner still holds the page until release(), and its address must be the published one.
    // The page is meant to outlive the step, so the fake memory is then told that it has been
    // handed over.
    EXPECT_EQ(trampoline.release(), reinterpret_cast<uint64_t>(la57_toggle));
    fw().memory().hand_over(la57_toggle);
    uint64_t page = reinterpret_cast<uint64_t>(la57_toggle);
    EXPECT_EQ(page % 4096, 0u);
    // Two pages are reserved, code first and the new top table at +0x1000. Both must end below 4
    // GiB because the toggle passes through 32-bit code: a page at 0xFFFFE000 ends at 0xFFFFFFFF
    // and still fits.
    EXPECT_LT(page + 0x2000 - 1, 1ull << 32);
    EXPECT_EQ(memcmp(la57_toggle, paging_toggle_template, 0x60), 0);
    uint32_t operand;
    memcpy(&operand, la57_toggle + 0x60, 4);
    // The template's far jump holds only the offset 0x1D; the copy needs the absolute address, so
    // the page's address is added to it.
    EXPECT_EQ(operand, static_cast<uint32_t>(page) + 0x1D);
    const uint64_t gdt[3] = {0, 0x00CF9B000000FFFF, 0x00AF9B000000FFFF};
    EXPECT_EQ(memcmp(la57_toggle + PAGING_TOGGLE_GDT_AT, gdt, sizeof gdt), 0);
    // The far jump's selector ends at 0x65, so from 0x66 on only the GDT may interrupt the 0x90
    // filling.
    for (size_t i = 0x66; i < 4096; i++)
        if (i < PAGING_TOGGLE_GDT_AT || i >= PAGING_TOGGLE_GDT_AT + sizeof gdt)
            ASSERT_EQ(la57_toggle[i], 0x90) << i;
}

TEST_F(Paging5, NoTrampolineWithoutLa57OrOn32BitFirmware)
{
    PagesOwner trampoline;
    la57_processor(false);
    EXPECT_EQ(efi_setup_5level_paging(&trampoline), EFI_SUCCESS);
    EXPECT_EQ(la57_toggle, nullptr);
    la57_processor(true);
    firmware_64bit = 0;
    EXPECT_EQ(efi_setup_5level_paging(&trampoline), EFI_SUCCESS);
    EXPECT_EQ(la57_toggle, nullptr);
    // Counted once for both calls: neither refusal may have reached the allocator.
    EXPECT_EQ(fw().calls().count("AllocatePages"), 0u);
    // A global changed by this test, so it is put back for whatever runs next.
    firmware_64bit = 1;
}

TEST_F(Paging5, AFailedAllocationIsTheStepsFailure)
{
    PagesOwner trampoline;
    la57_processor(true);
    fw().calls().fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_setup_5level_paging(&trampoline), EFI_OUT_OF_RESOURCES);
    // The pointer stays null after the failure, which is what makes a later paging_level_switch do
    // nothing.
    EXPECT_EQ(la57_toggle, nullptr);
}

// A trampoline in host memory and a current top table to switch from.
class Paging5Switch : public Paging5 {
protected:
    void SetUp() override
    {
        Paging5::SetUp();
        la57_toggle = trampoline;
        // The 0x18 bits are CR3 flags, not address. If they leaked into the new table, its first
        // entry would end in 0x7F instead of the expected 0x67.
        fake_hw::state().cr3 = reinterpret_cast<uint64_t>(current) | 0x18;
        fake_hw::state().cr4 = 0x20 | CR4_PCIDE;
    }
    // The first page stands for the code and the second receives the new top table; both need page
    // alignment, as CR3 and table entries have no room for lower address bits.
    alignas(4096) uint8_t trampoline[0x2000] = {};
    alignas(4096) uint64_t current[512] = {};
    alignas(4096) uint64_t lower[512] = {};
};

TEST_F(Paging5Switch, FourToFive)
{
    // Default options leave five levels wanted while CR4 has no LA57, so a switch is due.
    paging_level_switch(stub_options{});
    ASSERT_EQ(fake_hw::state().toggle_calls.size(), 1u);
    const fake_hw::ToggleCall& call = fake_hw::state().toggle_calls[0];
    uint64_t table = reinterpret_cast<uint64_t>(trampoline) + 0x1000;
    EXPECT_EQ(call.code, reinterpret_cast<uint64_t>(trampoline));
    EXPECT_EQ(call.top_table, table);
    EXPECT_TRUE(call.interrupts_disabled) << "paging goes off on the way";
    EXPECT_EQ(call.cr4 & CR4_PCIDE, 0u) << "a PCID in use would fault the switch";
    EXPECT_EQ(call.gdt.base, reinterpret_cast<uint64_t>(trampoline) + PAGING_TOGGLE_GDT_AT);
    EXPECT_EQ(call.gdt.limit, 23);
    std::vector<uint64_t> want(512, 0);
    // Slot 0 of a fifth-level table covers 2^48 bytes, the whole range of the old table, so every
    // old mapping keeps its address. The other 511 slots must be empty.
    want[0] = reinterpret_cast<uint64_t>(current) | 0x67;
    const auto* t = reinterpret_cast<const uint64_t*>(table);
    EXPECT_EQ(std::vector<uint64_t>(t, t + 512), want);
    EXPECT_TRUE(fake_hw::state().cr4 & CR4_LA57);
}

TEST_F(Paging5Switch, FiveToFourTakesTheFirstLowerTable)
{
    stub_options no5lvl;
    no5lvl.no5lvl = true;
    fake_hw::state().cr4 |= CR4_LA57;
    // Below 4 GiB: that table itself.
    current[0] = 0x12345000 | 0x67;
    paging_level_switch(no5lvl);
    ASSERT_EQ(fake_hw::state().toggle_calls.size(), 1u);
    EXPECT_EQ(fake_hw::state().toggle_calls[0].top_table, 0x12345000u);

    // Above 4 GiB: a copy in the trampoline's table page.
    fake_hw::state().cr4 |= CR4_LA57;
    // The registers are set up afresh and the recorded calls cleared, so that what follows sees
    // the second switch alone.
    fake_hw::state().cr3 = reinterpret_cast<uint64_t>(current);
    fake_hw::state().toggle_calls.clear();
    // Guards the test's own premise: with a lower table under 4 GiB the direct path would be taken
    // and no copy made. The copy exists because CR3 takes only 32 bits outside long mode.
    ASSERT_GT(reinterpret_cast<uint64_t>(lower), 0xFFFFFFFFu);
    current[0] = reinterpret_cast<uint64_t>(lower) | 0x63;
    // Each entry differs (entry 1 is 0x1063, entry 2 is 0x2063), so a partial or shifted copy is
    // noticed.
    for (int i = 0; i < 512; i++)
        lower[i] = 0x1000u * i | 0x63;
    paging_level_switch(no5lvl);
    ASSERT_EQ(fake_hw::state().toggle_calls.size(), 1u);
    uint64_t table = reinterpret_cast<uint64_t>(trampoline) + 0x1000;
    EXPECT_EQ(fake_hw::state().toggle_calls[0].top_table, table);
    EXPECT_EQ(memcmp(reinterpret_cast<void*>(table), lower, 4096), 0);
}

TEST_F(Paging5Switch, NothingWhenTheDepthIsRightOrThereIsNoTrampoline)
{
    stub_options no5lvl;
    no5lvl.no5lvl = true;
    // Three calls share one state: four levels running and asked for, five running and allowed,
    // then a switch that is due but has no trampoline.
    paging_level_switch(no5lvl);
    fake_hw::state().cr4 |= CR4_LA57;
    paging_level_switch(stub_options{});
    la57_toggle = nullptr;
    fake_hw::state().cr4 &= ~CR4_LA57;
    paging_level_switch(stub_options{});
    EXPECT_TRUE(fake_hw::state().toggle_calls.empty());
    // A call that does not switch must not leave interrupts off either.
    EXPECT_TRUE(fake_hw::state().interrupts_enabled);
}

}  // namespace
