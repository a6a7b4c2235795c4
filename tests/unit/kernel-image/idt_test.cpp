// The boot interrupt table: gate bytes, the gates each stage loads, the empty
// table before the kernel, and the entry stubs run as the processor enters
// them (frame layout, error code, saved registers, return).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "fake_hw.h"
#include "identmap.h"
#include "idt.h"
#include "image_layout.h"
#include "legacy_state.h"
#include "sev.h"

// Runs one entry stub as the processor would enter it and copies what the registers hold after the
// return into registers. pushes_error tells whether the frame has an error code: the page-fault
// tests pass 1, the NMI test 0. Tests that expect a return pass rip 0.
extern "C" void run_exception_stub(void (*stub)(), uint64_t error_code, uint64_t pushes_error, uint64_t rip,
                                   uint64_t registers[9]);

namespace {

// All nine values differ, so a stub that restores two registers in swapped places fails just like
// one that loses a register.
const uint64_t EXCEPTION_STUB_VALUES[9] = {0x1010, 0x2020, 0x3030, 0x4040, 0x5050, 0x8080, 0x9090, 0xa0a0, 0xb0b0};

std::vector<uint8_t> bytes_of(const idt_gate64& gate)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&gate);
    return {p, p + sizeof gate};
}

// Joins the three split address fields again. The middle and high parts are widened before the
// shift, since a 32-bit value cannot be shifted by 32: 0x7788, 0x5566 and 0x11223344 give
// 0x1122334455667788.
uint64_t handler_of(const idt_gate64& g)
{
    return g.offset_low | uint64_t{g.offset_middle} << 16 | uint64_t{g.offset_high} << 32;
}

class BootIdt : public LegacyTest {};

TEST_F(BootIdt, GateBytes)
{
    // Handler bits 0-15 come first, then selector 0x10, a zero IST byte and 0x8F (present, ring 0,
    // 64-bit trap gate), then bits 16-31 and 32-63.
    EXPECT_EQ(bytes_of(idt_gate_make(0x1122334455667788)),
              (std::vector<uint8_t>{0x88, 0x77, 0x10, 0x00, 0x00, 0x8F, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}));
    EXPECT_EQ(bytes_of(idt_gate_make(0)),
              (std::vector<uint8_t>{0, 0, 0x10, 0x00, 0x00, 0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BootIdt, EachStageLoadsItsGates)
{
    idt_load_stage1();
    ASSERT_EQ(fake_hw::state().idt_loads.size(), 1u);
    // The limit is the table size less one: 32 gates of 16 bytes are 512 bytes, so 0x1FF.
    EXPECT_EQ(fake_hw::state().idt_loads[0].limit, 0x1FF);
    EXPECT_EQ(fake_hw::state().idt_loads[0].base, reinterpret_cast<uint64_t>(boot_idt));
    EXPECT_EQ(handler_of(boot_idt[VECTOR_VC]), reinterpret_cast<uint64_t>(vc_stage1_entry));

    // Both passes write the same table: the first must clear the stage-1 #VC handler, the second
    // must put a handler back.
    for (bool sev_es : {false, true}) {
        SCOPED_TRACE(sev_es);
        guest_sev_status = sev_es ? (SEV_STATUS_ES | 1) : 0;
        idt_load_stage2();
        EXPECT_EQ(handler_of(boot_idt[VECTOR_NMI]), reinterpret_cast<uint64_t>(nmi_entry));
        EXPECT_EQ(handler_of(boot_idt[VECTOR_PAGE_FAULT]), reinterpret_cast<uint64_t>(page_fault_entry));
        EXPECT_EQ(handler_of(boot_idt[VECTOR_VC]), sev_es ? reinterpret_cast<uint64_t>(vc_stage2_entry) : 0);
        EXPECT_EQ(boot_idt[VECTOR_VC].type, GATE_TRAP64) << "a gate with handler 0 replaces the stage-1 one";
        for (unsigned v = 0; v < IDT_VECTORS; v++)
            if (v != VECTOR_NMI && v != VECTOR_PAGE_FAULT && v != VECTOR_VC)
                EXPECT_EQ(bytes_of(boot_idt[v]), std::vector<uint8_t>(16, 0)) << v;
        EXPECT_EQ(fake_hw::state().idt_loads.back().base, reinterpret_cast<uint64_t>(boot_idt));
    }

    exception_cleanup();
    EXPECT_EQ(fake_hw::state().idt_loads.back().limit, 0);
    EXPECT_EQ(fake_hw::state().idt_loads.back().base, 0u);
}

TEST_F(BootIdt, TheNmiStubCountsAndReturnsWithEveryRegister)
{
    uint64_t registers[9] = {};
    run_exception_stub(nmi_entry, 0, 0, 0, registers);
    run_exception_stub(nmi_entry, 0, 0, 0, registers);
    EXPECT_EQ(early_nmi_count, 2u);
    EXPECT_EQ(std::vector<uint64_t>(registers, registers + 9),
              std::vector<uint64_t>(EXCEPTION_STUB_VALUES, EXCEPTION_STUB_VALUES + 9));
}

// The page-fault stub hands its handler the frame: the error code above the
// saved registers, RIP above that.
class PageFaultStub : public BootIdt {
protected:
    // CR3 has to point at the loader's table before identmap_init runs. The port writes are
    // dropped last, so that only output from the fault itself is compared.
    void SetUp() override
    {
        BootIdt::SetUp();
        uart_base_port = 0x3F8;
        fake_hw::state().cr3 = reinterpret_cast<uint64_t>(loader_top);
        identmap_init(&block.bp);
        fake_hw::state().port_writes.clear();
    }
    alignas(4096) uint64_t loader_top[512] = {};
    LegacyBlock block;
};

TEST_F(PageFaultStub, AMappedFaultReturnsToTheInstruction)
{
    fake_hw::state().cr2 = 0x345678901;
    uint64_t registers[9] = {};
    run_exception_stub(page_fault_entry, 0x2, 1, 0, registers);
    EXPECT_EQ(std::vector<uint64_t>(registers, registers + 9),
              std::vector<uint64_t>(EXCEPTION_STUB_VALUES, EXCEPTION_STUB_VALUES + 9));
    EXPECT_EQ(serial_output(), "");
    // Pages were taken for tables, so the stub returned because the address was mapped, not
    // because the fault was ignored.
    EXPECT_GT(identmap_pages.used, 0u);
}

TEST_F(PageFaultStub, TheReportReadsErrorCodeAndRipFromTheFrame)
{
    // The report shows this address rounded down to 2 MiB: 0x345678901 becomes 0x345600000. Error
    // code 3 has the present bit set, so mapping the page cannot cure the fault.
    fake_hw::state().cr2 = 0x345678901;
    uint64_t registers[9];
    auto stop = FAKE_HW_RUN(run_exception_stub(page_fault_entry, 0x3, 1, image_address(_head) + 0x777, registers));
    EXPECT_EQ(stop, fake_hw::Stop::halted);
    EXPECT_EQ(serial_output(), "Unexpected page-fault:\r\nError Code: 0000000000000003\r\nCR2: 0x0000000345600000\r\n"
                        "RIP relative to _head: 0x0000000000000777\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted");
}

}  // namespace
