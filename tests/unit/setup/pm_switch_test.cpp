/*
 * Checks the last step of the setup program, from switching off interrupts to the jump into
 * protected mode. The fake machine logs events in order and turns the jump and the halt into
 * exceptions, so code that would not return can be tested. The tests compare that log, the
 * descriptor table and the values handed to the jump.
 */
#include <string>
#include <vector>

#include "pm_switch.h"
#include "setup_state.h"
#include "setup_test.h"

namespace {

class PmSwitchTest : public SetupTest {
protected:
    // Catches only the jump. A halt passes through and fails the test, and a plain return is
    // reported as a failure.
    fake::EnteredProtectedMode enter()
    {
        try {
            enter_protected_mode();
        } catch (const fake::EnteredProtectedMode& e) {
            return e;
        }
        ADD_FAILURE() << "no jump";
        return {};
    }
};

// A descriptor splits its base: bits 16 to 39 hold the low 24 bits, bits 56 to 63 the top 8.
uint32_t base_of(uint64_t d)
{
    return static_cast<uint32_t>((d >> 16 & 0xFFFFFF) | (d >> 56 & 0xFF) << 24);
}

// The 20-bit limit lies in bits 0 to 15 and 48 to 51.
uint32_t limit_of(uint64_t d)
{
    return static_cast<uint32_t>((d & 0xFFFF) | (d >> 48 & 0xF) << 16);
}

TEST_F(PmSwitchTest, DescriptorTables)
{
    // Selector 0x10 is flat code, 0x18 flat data and 0x20 a task state segment of 0x68 bytes.
    // Flags 0xC count the limit in 4 KiB pages, so 0xFFFFF covers 4 GiB.
    const struct {
        unsigned selector;
        uint32_t base, limit;
        uint8_t access, flags;  // flags: G, D/B, L, AVL
    } want[] = {
        {0x10, 0, 0xFFFFF, 0x9B, 0xC},
        {0x18, 0, 0xFFFFF, 0x93, 0xC},
        {0x20, 0x1000, 0x67, 0x89, 0x0},
    };
    EXPECT_EQ(setup_gdt[0], 0u);
    EXPECT_EQ(setup_gdt[1], 0u);
    for (const auto& w : want) {
        uint64_t d = setup_gdt[w.selector / 8];
        EXPECT_EQ(base_of(d), w.base) << w.selector;
        EXPECT_EQ(limit_of(d), w.limit) << w.selector;
        EXPECT_EQ(d >> 40 & 0xFF, w.access) << w.selector;
        EXPECT_EQ(d >> 52 & 0xF, w.flags) << w.selector;
    }
}

TEST_F(PmSwitchTest, SwitchesOffInterruptsMasksThemAndJumps)
{
    setup_boot_params.hdr.code32_start = 0x2345000;
    fake::EnteredProtectedMode e = enter();
    // Port 0x70 with bit 7 set blocks the NMI, and ports 0xF0 and 0xF1 reset the coprocessor. 0xFF
    // masks the second interrupt controller fully, while 0xFB leaves only the cascade line, IRQ 2,
    // open on the first.
    const std::vector<std::string> want = {"cli",       "out 70=80", "out f0=00", "out f1=00",
                                           "out a1=ff", "out 21=fb", "tables",    "pm_jump"};
    EXPECT_EQ(m().events, want);
    EXPECT_EQ(m().io_delays, 5u + 1u);  // after each port write, and one round of the A20 test
    // Five descriptors of 8 bytes, less one: 39.
    EXPECT_EQ(m().gdt_limit, 0x27);
    // The CPU needs a linear address, so the setup segment's base of 0x10000 is added to the
    // offset.
    EXPECT_EQ(m().gdt_linear, 0x10000u + rm::offset_of(setup_gdt));
    EXPECT_EQ(e.target, 0x2345000u);
    EXPECT_EQ(e.boot_params, 0x10000u + rm::offset_of(&setup_boot_params));
}

// The loader's hook takes over switching off interrupts and the NMI.
TEST_F(PmSwitchTest, LoaderHookInsteadOfCli)
{
    setup_boot_params.hdr.realmode_swtch = 0x12345678;
    enter();
    EXPECT_EQ(m().hook, 0x12345678u);
    const std::vector<std::string> want = {"hook", "out f0=00", "out f1=00", "out a1=ff", "out 21=fb", "tables",
                                           "pm_jump"};
    EXPECT_EQ(m().events, want);
}

// 255 rounds of the BIOS, the keyboard controller and port 0x92, then the message.
TEST_F(PmSwitchTest, GateThatNeverOpensHalts)
{
    m().a20 = false;
    m().port_reads.clear();
    m().record_port_events = false;
    EXPECT_THROW(enter_protected_mode(), fake::Halted);
    EXPECT_EQ(m().screen, "A20 gate not responding, unable to boot...\r\n");
    size_t bios_calls = 0;
    for (const auto& e : m().events)
        bios_calls += e == "int 15 ax=2401";
    EXPECT_EQ(bios_calls, 255u);
    EXPECT_EQ(m().events.back(), "halt");
}

}  // namespace
