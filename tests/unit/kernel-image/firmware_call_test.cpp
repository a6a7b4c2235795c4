// The firmware-call rule on 32-bit firmware: what the thunk receives for each
// boot service, and how its answers come back. The firmware's side is played by
// the scripted 32-bit firmware (fake_firmware32.h).
#include <gtest/gtest.h>

#include <vector>

#include <efi/guids.h>
#include <efi/protocols/dxe_services.h>
#include <efi/protocols/memory_attribute.h>

#include "efi32.h"
#include "event_log.h"
#include "fake_firmware32.h"
#include "graphics.h"
#include "protection.h"
#include "firmware.h"
#include "helpers.h"
#include "print.h"

namespace {

using fake32::low;

// Runs the stub's boot-service and protocol wrappers against scripted 32-bit firmware and checks
// both directions: the 32-bit slots the thunk is handed, and what the 64-bit caller sees of the
// answer. A test first sets state().firmware, a callback that plays the service by turning slots
// back into pointers and writing results through them, and then makes the call. Every call lands
// in state().calls, which the checks read afterwards. Anything a slot points to must lie below 4
// GiB, hence take() for test data and on_low_stack for code that passes its own locals.
// fake_thunk::reset() separates the parts of a longer test.
class FirmwareCall32 : public testing::Test {
protected:
    const fake_thunk::Call& only_call()
    {
        // The reference returned below points into the recorder's own list, so a test that resets
        // the recorder and goes on using the value takes a copy.
        EXPECT_EQ(fake_thunk::state().calls.size(), 1u);
        return fake_thunk::state().calls.back();
    }
    // The one call went to the boot service at this offset with these leading slots.
    void expect_boot_service_call(size_t offset, std::vector<uint32_t> slots)
    {
        const auto& c = only_call();
        EXPECT_EQ(c.function, fw.boot_service_id(offset));
        // Only the listed slots are compared. A call record has eight, so a shorter list says
        // nothing about the rest.
        for (size_t i = 0; i < slots.size(); i++)
            EXPECT_EQ(c.slots[i], slots[i]) << "slot " << i;
    }
    // The memory comes from the scripted firmware, so its address fits a 32-bit slot and low() of
    // it can be compared with what was recorded.
    template <class T> T* take(size_t count = 1) { return fw.make<T>(count); }

    fake32::Firmware32 fw;
};

TEST_F(FirmwareCall32, StatusWidening)
{
    // The error flag moves from bit 31 to bit 63 and the other 31 bits stay: 0x80000005 becomes
    // 0x8000000000000005. A warning such as 4 has no flag and passes unchanged. The last row shows
    // that the flag is moved, not sign-extended: bits 32 to 62 stay clear and bit 31 is cleared.
    struct Case {
        uint32_t returned;
        EFI_STATUS want;
    } cases[] = {
        {0, EFI_SUCCESS},
        {0x80000005, EFI_BUFFER_TOO_SMALL},
        {0x8000000E, EFI_NOT_FOUND},
        {0x80000002, EFI_INVALID_PARAMETER},
        {0x00000004, EFI_WARN_BUFFER_TOO_SMALL},
        {0xFFFFFFFF, 0x800000007FFFFFFFull},
    };
    for (const auto& c : cases) {
        fake_thunk::reset();
        fake_thunk::state().firmware = [&](const fake_thunk::Call&) { return c.returned; };
        EXPECT_EQ(bs::free_pool(reinterpret_cast<void*>(0x1000)), c.want);
    }
    EXPECT_EQ(fw::widen_status(0x80000005), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(fw::narrow_status(EFI_LOAD_ERROR), 0x80000001u);
    // Narrowing ORs the high half into the low half, here 5 | 1 = 5. By the same rule
    // 0x8000000000000001 becomes 0x80000001, which keeps the error flag.
    EXPECT_EQ(fw::narrow_status(0x0000000500000001ull), 0x00000005u | 0x1u);
}

TEST_F(FirmwareCall32, WideValuesTakeTwoSlotsLowHalfFirst)
{
    // The two halves of the address differ, so swapped or cut halves would show. The page count is
    // a UINTN, 4 bytes for this firmware, and takes a single slot.
    bs::free_pages(0x123456789ABCD000ull, 7);
    expect_boot_service_call(offsetof(EFI_BOOT_SERVICES32, FreePages), {0x9ABCD000u, 0x12345678u, 7u, 0u});
}

TEST_F(FirmwareCall32, AllocatePagesPassesTheAddressPointer)
{
    auto* address = take<EFI_PHYSICAL_ADDRESS>();
    *address = 0xFFFFFFFFull;
    fake_thunk::state().firmware = [&](const fake_thunk::Call& c) {
        // The 8-byte address is 8 bytes in both layouts: written whole.
        *reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(c.slots[3])) = 0x7FFE0000;
        return 0u;
    };
    EXPECT_EQ(bs::allocate_pages(AllocateMaxAddress, EfiLoaderData, 3, address), EFI_SUCCESS);
    // The address goes by reference here, so it takes one slot, unlike the address that FreePages
    // takes by value in two.
    expect_boot_service_call(offsetof(EFI_BOOT_SERVICES32, AllocatePages),
                             {AllocateMaxAddress, EfiLoaderData, 3u, low(address)});
    EXPECT_EQ(*address, 0x7FFE0000u);
}

TEST_F(FirmwareCall32, FourByteOutputsHaveTheirHighHalfCleared)
{
    // 32-bit firmware writes only 4 bytes of a UINTN, so whatever the caller's variable held in
    // its upper half would survive into the result. The three UINTN outputs therefore start with a
    // non-zero upper half.
    auto* size = take<UINTN>();
    auto* key = take<UINTN>();
    auto* desc_size = take<UINTN>();
    auto* version = take<UINT32>();
    *size = 0xDEADBEEF00000000ull;
    *key = 0xDEADBEEFDEADBEEFull;
    *desc_size = 0xFFFFFFFFFFFFFFFFull;
    fake_thunk::state().firmware = [&](const fake_thunk::Call& c) {
        // Checks at the time of the call that the wrapper has already zeroed the upper word, then
        // stores 4 bytes as the firmware would. The version in slot 4 is a UINT32 with no upper
        // half, so it is written without this check.
        auto out32 = [](uint32_t p, uint32_t v) {
            auto* word = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(p));
            EXPECT_EQ(word[1], 0u) << "high half not cleared before the call";
            word[0] = v;
        };
        out32(c.slots[0], 0x480);
        out32(c.slots[2], 0x55);
        out32(c.slots[3], 48);
        *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(c.slots[4])) = 1;
        return 0x80000005u;
    };
    // The outputs count even though the call fails: asking with no buffer is how a caller learns
    // the size it needs, here 0x480 bytes.
    EXPECT_EQ(bs::get_memory_map(size, nullptr, key, desc_size, version), EFI_BUFFER_TOO_SMALL);
    auto& c = only_call();
    EXPECT_EQ(c.slots[1], 0u);
    EXPECT_EQ(*size, 0x480u);
    EXPECT_EQ(*key, 0x55u);
    EXPECT_EQ(*desc_size, 48u);
    EXPECT_EQ(*version, 1u);

    fake_thunk::reset();
    // A returned pointer follows the same rule as a UINTN. Without the clearing, the result would
    // read 0xAAAAAAAA00100000.
    auto* pool = take<void*>();
    *pool = reinterpret_cast<void*>(0xAAAAAAAAAAAAAAAAull);
    fake_thunk::state().firmware = [&](const fake_thunk::Call& call) {
        *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(call.slots[2])) = 0x00100000;
        return 0u;
    };
    ASSERT_EQ(bs::allocate_pool(EfiLoaderData, 0x1234, pool), EFI_SUCCESS);
    EXPECT_EQ(*pool, reinterpret_cast<void*>(0x00100000));
    EXPECT_EQ(only_call().slots[1], 0x1234u);
}

// A size the 32-bit firmware's UINTN cannot hold is refused, not cut to a
// small allocation that the caller would then overrun.
TEST_F(FirmwareCall32, AllocationsBeyondThirtyTwoBitsAreRefused)
{
    auto* pool = take<void*>();
    auto* address = take<EFI_PHYSICAL_ADDRESS>();
    // Cut to 32 bits, this size would be 0x10 bytes, and the page count below would be a single
    // page.
    EXPECT_EQ(bs::allocate_pool(EfiLoaderData, 0x100000010ull, pool), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs::allocate_pages(AllocateAnyPages, EfiLoaderData, 0x100000001ull, address), EFI_OUT_OF_RESOURCES);
    // The refusal comes before the thunk, so the firmware sees neither request.
    EXPECT_TRUE(fake_thunk::state().calls.empty());
    fw.boot_service(offsetof(EFI_BOOT_SERVICES32, AllocatePool), [](const fake_thunk::Call&) { return 0u; });
    // The largest size that still fits is passed on unchanged, which fixes the limit exactly.
    EXPECT_EQ(bs::allocate_pool(EfiLoaderData, 0xFFFFFFFFull, pool), EFI_SUCCESS);
    EXPECT_EQ(only_call().slots[1], 0xFFFFFFFFu);
}

TEST_F(FirmwareCall32, ExitStatusIsNarrowed)
{
    // The status is an argument here, not an answer, and must be narrowed with its error flag.
    // Plain truncation would pass 1, which is no longer an error.
    bs::exit(reinterpret_cast<EFI_HANDLE>(0x4000), EFI_LOAD_ERROR, 0, nullptr);
    expect_boot_service_call(offsetof(EFI_BOOT_SERVICES32, Exit), {0x4000u, 0x80000001u, 0u, 0u});
}

TEST_F(FirmwareCall32, HandleAndProtocolCalls)
{
    auto* iface = take<void*>();
    bs::handle_protocol(reinterpret_cast<EFI_HANDLE>(0x5000), &EFI_LOADED_IMAGE_PROTOCOL_GUID, iface);
    // Copied, because the recorder is reset and c is assigned again for each later call.
    auto c = only_call();
    EXPECT_EQ(c.function, fw.boot_service_id(offsetof(EFI_BOOT_SERVICES32, HandleProtocol)));
    EXPECT_EQ(c.slots[0], 0x5000u);
    EXPECT_EQ(c.slots[2], low(iface));

    fake_thunk::reset();
    auto* count = take<UINTN>();
    auto* buffer = take<EFI_HANDLE*>();
    // The null search key goes out as a zero slot, while count and buffer go out as pointers for
    // the firmware to fill.
    bs::locate_handle_buffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, count, buffer);
    c = only_call();
    EXPECT_EQ(c.function, fw.boot_service_id(offsetof(EFI_BOOT_SERVICES32, LocateHandleBuffer)));
    EXPECT_EQ(c.slots[0], static_cast<uint32_t>(ByProtocol));
    EXPECT_EQ(c.slots[2], 0u);
    EXPECT_EQ(c.slots[3], low(count));
    EXPECT_EQ(c.slots[4], low(buffer));

    fake_thunk::reset();
    bs::exit_boot_services(reinterpret_cast<EFI_HANDLE>(0x5000), 0x1234);
    c = only_call();
    EXPECT_EQ(c.function, fw.boot_service_id(offsetof(EFI_BOOT_SERVICES32, ExitBootServices)));
    EXPECT_EQ(c.slots[1], 0x1234u);
}

TEST_F(FirmwareCall32, HandleBuffersAreReadAsFourByteEntries)
{
    // Three packed 4-byte handles, as 32-bit firmware lays them out. Entry 2 is at byte 8;
    // stepping by the size of a 64-bit EFI_HANDLE would read at byte 16, past the end of the
    // array.
    auto* handles = take<uint32_t>(3);
    handles[0] = 0x1000;
    handles[1] = 0x2000;
    handles[2] = 0x3000;
    EXPECT_EQ(handle_at(reinterpret_cast<EFI_HANDLE*>(handles), 2), reinterpret_cast<EFI_HANDLE>(0x3000));
}

TEST_F(FirmwareCall32, ConsoleGoesThroughThe32BitConOut)
{
    stub_output_utf8("hi");
    auto& c = only_call();
    // The string goes out in one call, and the protocol's own address is its first argument.
    EXPECT_EQ(c.function, fw.con_out->OutputString);
    EXPECT_EQ(c.slots[0], low(fw.con_out));
}

TEST_F(FirmwareCall32, ConfigTablesUse20ByteEntries)
{
    auto* tables = take<EFI_CONFIGURATION_TABLE32>(3);
    // An entry is a 16-byte GUID and a 4-byte pointer, where the 64-bit layout takes 24 bytes. A
    // walk with the wrong step would miss the second entry. The GUID it shares with the third
    // shows that the first match wins.
    tables[0] = {EFI_ACPI_20_TABLE_GUID, 0x1000};
    tables[1] = {EFI_DXE_SERVICES_TABLE_GUID, 0x2000};
    tables[2] = {EFI_DXE_SERVICES_TABLE_GUID, 0x3000};
    fw.st->NumberOfTableEntries = 3;
    fw.st->ConfigurationTable = low(tables);
    EXPECT_EQ(config_table_find(&EFI_DXE_SERVICES_TABLE_GUID), reinterpret_cast<void*>(0x2000));
    EXPECT_EQ(config_table_find(&SMBIOS_TABLE_GUID), nullptr);
    // The lookup reads the table in memory and needs no firmware call.
    EXPECT_TRUE(fake_thunk::state().calls.empty());
}

TEST_F(FirmwareCall32, PagesBelowFourGiB)
{
    auto* address = take<EFI_PHYSICAL_ADDRESS>();
    uint64_t asked = 0;
    fake_thunk::state().firmware = [&](const fake_thunk::Call& c) {
        // Read during the call, because the same variable is input and output: the limit on the
        // way in, the allocated address on the way out.
        asked = *reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(c.slots[3]));
        return 0u;
    };
    EFI_STATUS status = EFI_ABORTED;
    fake32::on_low_stack(fw, [&] { status = pages_alloc_below(0x1001, address, UINT64_MAX); });
    EXPECT_EQ(status, EFI_SUCCESS);
    // The caller set no limit (UINT64_MAX), yet the firmware is asked for pages below 4 GiB, where
    // 32-bit code can reach them.
    EXPECT_EQ(asked, 0xFFFFFFFFu);
    // 0x1001 bytes are one more than a 4 KiB page, so the count rounds up to 2.
    EXPECT_EQ(only_call().slots[2], 2u);
}

TEST_F(FirmwareCall32, WaitForEventGetsFourByteHandles)
{
    auto* index = take<UINTN>();
    *index = 0xFFFFFFFFFFFFFFFFull;
    std::vector<uint32_t> seen;
    fake_thunk::state().firmware = [&](const fake_thunk::Call& c) {
        const auto* list = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(c.slots[1]));
        // Copied while the call is running, since the list need not outlive it.
        seen.assign(list, list + c.slots[0]);
        *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(c.slots[2])) = 1;
        return 0u;
    };
    EFI_EVENT events[2] = {reinterpret_cast<EFI_EVENT>(0x7000), reinterpret_cast<EFI_EVENT>(0x7100)};
    EFI_STATUS status = EFI_ABORTED;
    // The firmware expects packed 4-byte handles. Read that way, the caller's own array would give
    // 0x7000 and then 0, the upper half of the first event.
    fake32::on_low_stack(fw, [&] { status = bs::wait_for_event(2, events, index); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(only_call().function, fw.boot_service_id(offsetof(EFI_BOOT_SERVICES32, WaitForEvent)));
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x7000, 0x7100}));
    EXPECT_EQ(*index, 1u);

    fake_thunk::reset();
    // The trigger time is 64 bits wide even for 32-bit firmware, so it fills two slots, the high
    // one 0. At 100 ns a unit, 100000000 is 10 seconds.
    bs::set_timer(reinterpret_cast<EFI_EVENT>(0x7100), TimerRelative, 100000000);
    expect_boot_service_call(offsetof(EFI_BOOT_SERVICES32, SetTimer), {0x7100u, TimerRelative, 100000000u, 0u});
}

// Both protection interfaces take 64-bit addresses, sizes and attributes:
// two slots each, low half first.
TEST_F(FirmwareCall32, MemoryProtectionPassesWideValues)
{
    auto* attributes = take<EFI_MEMORY_ATTRIBUTE_PROTOCOL32>();
    *attributes = {0xA0000000, 0xA0000004, 0xA0000008};
    memory_attribute_protocol = attributes;
    fake_thunk::state().firmware = [](const fake_thunk::Call&) { return 0u; };
    // The range 0x120000800 to 0x120001800 touches two pages, so it grows to start at 0x120000000
    // with size 0x2000. Read-only is set first and execute-never cleared second; the other order
    // could leave the range writable and executable in between.
    EXPECT_EQ(memory_range_protect(0x1'2000'0800, 0x1000), EFI_SUCCESS);
    auto& calls = fake_thunk::state().calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, 0xA0000004u);
    EXPECT_EQ(calls[0].slots, (std::array<uint32_t, 8>{low(attributes), 0x20000000, 1, 0x2000, 0,
                                                       static_cast<uint32_t>(EFI_MEMORY_RO), 0, 0}));
    EXPECT_EQ(calls[1].function, 0xA0000008u);
    EXPECT_EQ(calls[1].slots[5], static_cast<uint32_t>(EFI_MEMORY_XP));
    // Cleared so that the second half goes through the DXE services table instead.
    memory_attribute_protocol = nullptr;

    fake_thunk::reset();
    auto* dxe = take<EFI_DXE_SERVICES32>();
    dxe->GetMemorySpaceDescriptor = 0xD0000000;
    dxe->SetMemorySpaceAttributes = 0xD0000004;
    dxe_services_table = dxe;
    fake_thunk::state().firmware = [&](const fake_thunk::Call& c) {
        if (c.function == 0xD0000000) {
            // The 32-bit descriptor: its handles are 4 bytes, the fields read are where they are in 64 bits.
            auto* d = reinterpret_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR32*>(static_cast<uintptr_t>(c.slots[2]));
            *d = {0x1'2000'0000, 0x100000, EFI_MEMORY_WB | EFI_MEMORY_XP, EFI_MEMORY_WB | EFI_MEMORY_XP,
                  EfiGcdMemoryTypeSystemMemory, 0x1234, 0x5678};
        }
        return 0u;
    };
    EFI_STATUS status = EFI_ABORTED;
    fake32::on_low_stack(fw, [&] { status = memory_range_protect(0x1'2000'0800, 0x1000); });
    EXPECT_EQ(status, EFI_SUCCESS);
    // calls still refers to the recorder's list, which the reset emptied, so this counts the DXE
    // part alone.
    ASSERT_EQ(calls.size(), 2u);
    // The descriptor is looked up with the address as given; only the change that follows uses the
    // page-rounded range.
    EXPECT_EQ(calls[0].slots[0], 0x20000800u);
    EXPECT_EQ(calls[0].slots[1], 1u);
    EXPECT_EQ(calls[1].function, 0xD0000004u);
    // These services take no protocol pointer, so the address starts at slot 0. The new attributes
    // are the descriptor's current ones without execute-never: WB | XP becomes WB.
    EXPECT_EQ(calls[1].slots, (std::array<uint32_t, 8>{0x20000000, 1, 0x2000, 0,
                                                       static_cast<uint32_t>(EFI_MEMORY_WB), 0, 0, 0}));
    // The table lives in this fixture's memory, so the global must not keep pointing to it after
    // the test.
    dxe_services_table = nullptr;
}

// The graphics output protocol, its mode record and the handle buffer in the
// 32-bit layouts: a frame buffer above 4 GiB still comes whole from the
// record's 64-bit field.
TEST_F(FirmwareCall32, GraphicsThroughThe32BitLayouts)
{
    auto* info = take<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>();
    *info = {0, 1024, 768, PixelBlueGreenRedReserved8BitPerColor, {}, 1024};
    auto* mode = take<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE32>();
    *mode = {1, 0, low(info), sizeof *info, 0x2'8000'0000, 0x300000};
    auto* gop = take<EFI_GRAPHICS_OUTPUT_PROTOCOL32>();
    *gop = {0xB0000000, 0xB0000004, 0xB0000008, low(mode)};
    auto* handles = take<uint32_t>(1);
    handles[0] = 0x6000;
    fake_thunk::state().firmware = [&](const fake_thunk::Call& c) {
        auto out = [](uint32_t slot, uint32_t v) { *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(slot)) = v; };
        // Services are told apart by function id. Any call not named here simply succeeds.
        if (c.function == fw.boot_service_id(offsetof(EFI_BOOT_SERVICES32, LocateHandleBuffer))) {
            out(c.slots[3], 1);
            out(c.slots[4], low(handles));
        } else if (c.function == fw.boot_service_id(offsetof(EFI_BOOT_SERVICES32, HandleProtocol))) {
            out(c.slots[2], low(gop));  // the console-out tag's answer is not looked at
        }
        return 0u;
    };
    screen_info si{};
    EFI_STATUS status = EFI_ABORTED;
    fake32::on_low_stack(fw, [&] { status = gop_screen_setup(&si, {}); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(si.lfb_width, 1024);
    // 0x280000000 is split into 0x80000000 and 2, and capability bit 1 marks the upper half as
    // valid, giving 3 together with bit 0.
    EXPECT_EQ(si.lfb_base, 0x80000000u);
    EXPECT_EQ(si.ext_lfb_base, 2u);
    EXPECT_EQ(si.capabilities, 3u);
    // The buffer from LocateHandleBuffer belongs to the caller, so freeing it comes last.
    EXPECT_EQ(fake_thunk::state().calls.back().function, fw.boot_service_id(offsetof(EFI_BOOT_SERVICES32, FreePool)));
}

TEST_F(FirmwareCall32, EventLogAddressesAreEightBytesInBothLayouts)
{
    auto* tcg2 = take<EFI_TCG2_PROTOCOL32>();
    tcg2->GetEventLog = 0xE0000004;
    fake_thunk::state().firmware = [&](const fake_thunk::Call& c) {
        if (c.function == fw.boot_service_id(offsetof(EFI_BOOT_SERVICES32, LocateProtocol)))
            *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(c.slots[2])) = low(tcg2);
        if (c.function == 0xE0000004)
            return 0x80000003u;  // no log: the step ends
        return 0u;
    };
    fake32::on_low_stack(fw, [&] { event_log_publish(); });
    auto& calls = fake_thunk::state().calls;
    ASSERT_EQ(calls.size(), 3u) << "locate, then the crypto-agile and the TCG 1.2 log";
    EXPECT_EQ(calls[1].slots[0], low(tcg2));
    // The newer format, 2, is asked for first; format 1 follows once that gave no log.
    EXPECT_EQ(calls[1].slots[1], 2u);
    EXPECT_EQ(calls[2].slots[1], 1u);
    // The firmware stores 8 bytes through each pointer, so 4-byte variables would be overrun.
    EXPECT_EQ(calls[1].slots[3] - calls[1].slots[2], 8u) << "location and last entry are 8-byte variables";
}

}  // namespace
