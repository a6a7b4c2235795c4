// TDX: module calls for memory acceptance, port I/O through TDVMCALL, the
// console's port table, and the legacy path's unaccepted-memory table lookup,
// against a fake TDX module.
#include <bootproto/boot_params.h>
#include <efi/guids.h>
#include <efi/system_table.h>

#include "boot_state.h"
#include "coco_test_support.h"
#include "sev_guest_fixture.h"
#include "tdx.h"

namespace {

using fake_hw::Stop;
using fake_tdx::IoCall;

constexpr uint64_t KIB4 = 0x1000, MIB2 = 0x200000, GIB1 = 0x40000000;

// Each test gets a newly built module, installed before the CPU is made to report TDX. Tests set
// what the module will accept or refuse, then compare the calls it recorded.
class Tdx : public CocoTest {
protected:
    void SetUp() override
    {
        CocoTest::SetUp();
        module = fake_tdx::Module{};
        module.install();
        fake_tdx::cpu_reports_tdx();
    }
    // The result tells whether the range was accepted; a refusal must come back as false, so a
    // halt fails the test here.
    bool accept(uint64_t start, uint64_t end)
    {
        bool ok = false;
        EXPECT_EQ(FAKE_HW_RUN(ok = tdx_accept_range(start, end)), Stop::none);
        return ok;
    }
    fake_tdx::Module module;
};

TEST_F(Tdx, AcceptanceTakesTheLargestPieces)
{
    // The third field is the largest page level the module grants: 2 for 1 GiB, 1 for 2 MiB, 0 for
    // 4 KiB. A recorded call is the address with the level in its low bits, so this range gives
    // 0x40000002 and then 0x80000001.
    module.pending = {{GIB1, 2 * GIB1 + MIB2, 2}};
    EXPECT_TRUE(accept(GIB1, 2 * GIB1 + MIB2));
    EXPECT_EQ(module.accept_calls, (std::vector<uint64_t>{GIB1 | 2, 2 * GIB1 | 1}));
}

TEST_F(Tdx, ARefusedGigabyteComesIn2MiBPieces)
{
    module.pending = {{GIB1, 2 * GIB1, 1}};  // mapped in 2 MiB pages only
    EXPECT_TRUE(accept(GIB1, 2 * GIB1));
    // One refused 1 GiB attempt plus 512 pieces of 2 MiB.
    ASSERT_EQ(module.accept_calls.size(), 513u);
    EXPECT_EQ(module.accept_calls[0], GIB1 | 2);
    // Call 1 restarts at GIB1 itself, because the refused attempt accepted nothing; call 512
    // covers the last 2 MiB.
    for (size_t i = 1; i < module.accept_calls.size(); i++)
        ASSERT_EQ(module.accept_calls[i], (GIB1 + (i - 1) * MIB2) | 1) << i;
}

TEST_F(Tdx, SmallAndMisalignedRanges)
{
    module.pending = {{0, 0x10000, 0}};
    EXPECT_TRUE(accept(0x1000, 0x3000));
    EXPECT_EQ(module.accept_calls, (std::vector<uint64_t>{0x1000, 0x2000}));
    module.accept_calls.clear();
    // A misaligned start is turned down before the module is called, so no part of the range gets
    // accepted.
    EXPECT_FALSE(accept(0x1800, 0x3000));
    EXPECT_TRUE(module.accept_calls.empty());
    EXPECT_TRUE(accept(0x5000, 0x5000)) << "an empty range";
    EXPECT_FALSE(accept(0x4000, 0x4800)) << "shorter than a page";
    EXPECT_TRUE(module.accept_calls.empty());
    EXPECT_FALSE(accept(0x1000, 0x2000)) << "accepted before";
    // A 2 MiB piece the module refuses falls back to 4 KiB pages.
    module.pending = {{0x200000, 0x400000, 0}};
    // Cleared so that the count covers this range alone: one 2 MiB attempt, recorded as 0x200000 |
    // 1, then 512 single pages.
    module.accept_calls.clear();
    EXPECT_TRUE(accept(0x200000, 0x400000));
    EXPECT_EQ(module.accept_calls.size(), 513u);
    EXPECT_EQ(module.accept_calls[0], 0x200001u);
}

TEST_F(Tdx, AcceptMemoryRangeOnTdx)
{
    module.pending = {{0, 0x10000, 0}};
    ASSERT_EQ(FAKE_HW_RUN(accept_memory_range(0x1000, 0x3000)), Stop::none);
    EXPECT_EQ(tdx_guest, 1);
    // Taken after the first call has done its detection; the second call must leave the count
    // unchanged even though it ends in a halt.
    size_t cpuid_calls = fake_hw::state().cpuid_calls.size();
    // The test is latched; a failure stops the boot.
    EXPECT_EQ(FAKE_HW_RUN(accept_memory_range(0x1800, 0x3000)), Stop::halted);
    EXPECT_EQ(fake_hw::state().cpuid_calls.size(), cpuid_calls);
}

TEST_F(Tdx, PortIoRegisters)
{
    module.io_reads[0x3FD] = {0x60};
    uint8_t v = 0;
    ASSERT_EQ(FAKE_HW_RUN(v = tdx_port_read_u8(0x3FD)), Stop::none);
    EXPECT_EQ(v, 0x60);
    ASSERT_EQ(FAKE_HW_RUN(tdx_port_write_u8(0x41, 0x3F8)), Stop::none);
    ASSERT_EQ(FAKE_HW_RUN(tdx_port_write_u16(0xBEEF, 0x3D4)), Stop::none);
    // Each record holds the width in bytes, the direction (1 for a write), the port and the value.
    EXPECT_EQ(module.io, (std::vector<IoCall>{{1, 0, 0x3FD, 0x60}, {1, 1, 0x3F8, 0x41}, {2, 1, 0x3D4, 0xBEEF}}));

    // A refused read yields all ones instead of stopping.
    module.refused_ports = {0x2F8};
    ASSERT_EQ(FAKE_HW_RUN(v = tdx_port_read_u8(0x2F8)), Stop::none);
    EXPECT_EQ(v, 0xFF);
}

TEST_F(Tdx, DetectionReplacesThePortOperations)
{
    fake_hw::state().cpuid[{0x21, 0}] = {0, 0x65746E49, 0x20202021, 0x5844546C};  // one byte off
    tdx_detect();
    // With no TDX found the table entry stays null, and the write below still reaches the port
    // directly.
    EXPECT_EQ(port_io_table.read_u8, nullptr);
    io_write_u8(1, 0x80);
    EXPECT_EQ(fake_hw::state().port_writes.size(), 1u) << "plain OUT";

    fake_tdx::cpu_reports_tdx();
    tdx_detect();
    EXPECT_EQ(port_io_table.read_u8, tdx_port_read_u8);
    EXPECT_EQ(port_io_table.write_u8, tdx_port_write_u8);
    EXPECT_EQ(port_io_table.write_u16, tdx_port_write_u16);
    ASSERT_EQ(FAKE_HW_RUN(io_write_u8('x', 0x3F8)), Stop::none);
    EXPECT_EQ(module.io, (std::vector<IoCall>{{1, 1, 0x3F8, 'x'}}));
    // Still the one write from before detection, so the second went through the module only.
    EXPECT_EQ(fake_hw::state().port_writes.size(), 1u);
}

// The fatal message goes out through the same port operations: a module that
// fails them must not be called again on the way to the halt.
TEST_F(Tdx, AFailingModuleCallStopsWithoutCallingItAgain)
{
    // Detection has to come first, since it puts the TDX operations in the table that io_write_u8
    // goes through.
    tdx_detect();
    module.vmcall_status = fake_tdx::TDX_OPERAND_INVALID;
    EXPECT_EQ(FAKE_HW_RUN(io_write_u8('x', 0x3F8)), Stop::halted);
    EXPECT_EQ(module.vmcalls, 1u);
    // The failure takes the TDX write out of the table. Later writes are then dropped and reads
    // give 0xFF, with the module's call count staying at 1.
    EXPECT_NE(port_io_table.write_u8, tdx_port_write_u8);
    EXPECT_EQ(FAKE_HW_RUN(io_write_u8('y', 0x3F8)), Stop::none);
    EXPECT_EQ(io_read_u8(0x3FD), 0xFF);
    EXPECT_EQ(module.vmcalls, 1u);
    EXPECT_TRUE(fake_hw::state().port_writes.empty()) << "no plain OUT either";
}

// Builds a 64-bit system table with two configuration entries. The first has another GUID and a
// null pointer, so a lookup that took the first entry without comparing would fail. The first word
// of the table is 1, the value the lookup accepts; a test below shows that 2 halts.
class UnacceptedTable : public CocoTest {
protected:
    void SetUp() override
    {
        CocoTest::SetUp();
        memset(&bp, 0, sizeof bp);
        active_boot_params = &bp;
        st = {};
        entries[0] = {EFI_DXE_SERVICES_TABLE_GUID, nullptr};
        entries[1] = {UNACCEPTED_TABLE_GUID, table};
        st.NumberOfTableEntries = 2;
        st.ConfigurationTable = entries;
        table[0] = 1;
    }
    // Splits the pointer into the two 32-bit halves that boot_params carries. Call it after SetUp,
    // which zeroes bp.
    void efi(uint32_t signature, const void* system_table)
    {
        bp.efi_info.loader_signature = signature;
        bp.efi_info.system_table_lo = static_cast<uint32_t>(address_of(system_table));
        bp.efi_info.system_table_hi = static_cast<uint32_t>(address_of(system_table) >> 32);
    }
    bool init(Stop want = Stop::none)
    {
        bool found = false;
        EXPECT_EQ(FAKE_HW_RUN(found = unaccepted_table_init()), want);
        return found;
    }
    boot_params bp;
    EFI_SYSTEM_TABLE st;
    EFI_CONFIGURATION_TABLE entries[2];
    uint32_t table[8] = {};
};

TEST_F(UnacceptedTable, FoundThroughTheEfiInformation)
{
    EXPECT_FALSE(init()) << "no EFI loader signature";
    efi(EFI64_LOADER_SIGNATURE, nullptr);
    EXPECT_FALSE(init()) << "no system table";
    efi(EFI64_LOADER_SIGNATURE, &st);
    EXPECT_TRUE(init());
    EXPECT_EQ(reinterpret_cast<void*>(unaccepted_table), table);

    // Starts the next case afresh in the same test: both entries and the table's first word are
    // rebuilt and bp is zeroed, which is why efi() is called again each time.
    SetUp();
    entries[1].VendorGuid = CC_BLOB_TABLE_GUID;
    efi(EFI64_LOADER_SIGNATURE, &st);
    EXPECT_FALSE(init());
    EXPECT_EQ(unaccepted_table, nullptr);

    SetUp();
    table[0] = 2;
    efi(EFI64_LOADER_SIGNATURE, &st);
    // The return value is ignored because the run halts before one is assigned.
    init(Stop::halted);
    EXPECT_EQ(unaccepted_table, nullptr);
}

TEST_F(UnacceptedTable, ThirtyTwoBitFirmwareLayout)
{
    // A 32-bit system table below 4 GiB: the entry count at 0x40, the table
    // at 0x44, 20-byte entries.
    LowMemory low;
    uint8_t* st32 = low.at<uint8_t>(0);
    uint8_t* entries32 = low.at<uint8_t>(0x100);
    uint32_t* table32 = low.at<uint32_t>(0x200);
    *table32 = 1;
    memcpy(entries32, &EFI_DXE_SERVICES_TABLE_GUID, 16);
    // The second entry starts at 20, and its pointer follows the 16-byte GUID, at 36. Both
    // addresses are stored as 32 bits, so the structures must sit in low memory.
    memcpy(entries32 + 20, &UNACCEPTED_TABLE_GUID, 16);
    uint32_t count = 2, address = static_cast<uint32_t>(low.address(0x200));
    memcpy(entries32 + 36, &address, 4);
    address = static_cast<uint32_t>(low.address(0x100));
    memcpy(st32 + 0x40, &count, 4);
    memcpy(st32 + 0x44, &address, 4);
    efi(EFI32_LOADER_SIGNATURE, st32);
    EXPECT_TRUE(init());
    EXPECT_EQ(reinterpret_cast<void*>(unaccepted_table), table32);
}

}  // namespace
