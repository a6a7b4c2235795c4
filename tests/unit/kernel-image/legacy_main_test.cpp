// The legacy path's main-routine steps that decide something: the sentinel
// clean-up with its preserved fields, the memory-encryption request, the VGA
// console's set-up and the placement checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot_params_clean.h"
#include "console.h"
#include "fake_hw.h"
#include "legacy_state.h"
#include "main_steps.h"
#include "sev.h"

namespace {

class LegacyMain : public LegacyTest {
protected:
    void SetUp() override
    {
        LegacyTest::SetUp();
        uart_base_port = 0x3F8;
    }
};

TEST_F(LegacyMain, TheSentinelCleanUpKeepsOnlyThePreservedFields)
{
    // What a loader may fill: screen, APM, tboot, IST, the two disks, the system
    // descriptor table, OLPC, EFI, alt_mem_k, scratch, the three counts, the MBR
    // signatures, secure_boot, the setup header, e820, EDD, the CC blob.
    const std::pair<size_t, size_t> preserved[] = {
        {0x000, 0x40}, {0x040, 0x14}, {0x058, 8}, {0x060, 0x10}, {0x080, 0x10}, {0x090, 0x10}, {0x0A0, 0x10},
        {0x0B0, 0x10}, {0x1C0, 0x20}, {0x1E0, 4}, {0x1E4, 4}, {0x1E8, 3}, {0x290, 0x40}, {0x1EC, 1},
        {0x1F1, 0x7B}, {0x2D0, 0xA00}, {0xD00, 0x1EC}, {0x13C, 4},
    };
    boot_params bp;
    auto* bytes = reinterpret_cast<uint8_t*>(&bp);
    for (size_t i = 0; i < sizeof bp; i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    bp.sentinel = 1;
    uint8_t want[sizeof bp] = {};
    for (auto [offset, length] : preserved)
        memcpy(want + offset, bytes + offset, length);
    boot_params_sentinel_clean(&bp);
    for (size_t i = 0; i < sizeof bp; i++)
        ASSERT_EQ(bytes[i], want[i]) << "offset 0x" << std::hex << i;
    // Among them the fields a loader that forgot to clear the block leaves behind.
    EXPECT_EQ(bp.acpi_rsdp_addr, 0u);
    EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
    EXPECT_EQ(bp.ext_ramdisk_image, 0u);
    EXPECT_EQ(bp.kbd_status, 0u);
    EXPECT_EQ(bp.sentinel, 0u);

    // Without the sentinel nothing changes.
    boot_params plain;
    memset(&plain, 0x5A, sizeof plain);
    plain.sentinel = 0;
    boot_params copy = plain;
    boot_params_sentinel_clean(&plain);
    EXPECT_EQ(memcmp(&plain, &copy, sizeof plain), 0);
}

TEST_F(LegacyMain, TheLaterMemEncryptWordWins)
{
    struct Case {
        const char* cmdline;
        bool loader_bit;
        bool want;
    } cases[] = {
        {"mem_encrypt=off mem_encrypt=on", false, true},
        {"mem_encrypt=on mem_encrypt=off", false, false},
        {"mem_encrypt=on", false, true},
        {"quiet", true, true},
        {"quiet", false, false},
        {"xmem_encrypt=on", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        LegacyBlock block(c.cmdline);
        block.bp.hdr.xloadflags = c.loader_bit ? MEM_ENCRYPT_FLAG : 0;
        mem_encrypt_request_apply(&block.bp);
        EXPECT_EQ((block.bp.hdr.xloadflags & MEM_ENCRYPT_FLAG) != 0, c.want);
    }
    LegacyBlock none;
    mem_encrypt_request_apply(&none.bp);
    EXPECT_EQ(none.bp.hdr.xloadflags, 0);
}

TEST_F(LegacyMain, TheVgaConsoleFollowsScreenInfo)
{
    LegacyBlock block;
    block.bp.screen_info.orig_video_mode = 7;
    block.bp.screen_info.orig_video_cols = 80;
    block.bp.screen_info.orig_video_lines = 25;
    vga_console_configure(&block.bp);
    EXPECT_EQ(vga_memory, 0xB0000u);
    EXPECT_EQ(vga_crt_port, 0x3B4);
    EXPECT_EQ(vga_cols, 80);
    EXPECT_EQ(vga_lines, 25);

    block.bp.screen_info.orig_video_mode = 3;
    block.bp.screen_info.orig_video_lines = 50;
    vga_console_configure(&block.bp);
    EXPECT_EQ(vga_memory, 0xB8000u);
    EXPECT_EQ(vga_crt_port, 0x3D4);
    EXPECT_EQ(vga_lines, 50);

    // An SEV-ES guest prints on the serial port only.
    guest_sev_status = SEV_STATUS_ES | 1;
    vga_console_configure(&block.bp);
    EXPECT_EQ(vga_cols, 0);
    EXPECT_EQ(vga_lines, 0);
}

TEST_F(LegacyMain, PlacementChecks)
{
    constexpr uint64_t MIB = 1 << 20;
    constexpr uint64_t NEEDED = 0x4400000;
    struct Case {
        uint64_t output, virt, needed, heap;
        const char* fatal;  // null: passes
    } cases[] = {
        {0x1000000, 0x1000000, NEEDED, 0x1200000, nullptr},
        // The largest virtual slot the randomisation returns ends exactly at 1 GiB.
        {0x1000000, 0x3BC00000, NEEDED, 0x1200000, nullptr},
        {0x1000000, 0x3BE00000, NEEDED, 0x1200000, "Destination virtual address is beyond the kernel mapping area"},
        {0x1000000 + MIB, 0x1000000, NEEDED, 0x1200000, "Destination physical address inappropriately aligned"},
        {0x1000000, 0x1000000 + 4096, NEEDED, 0x1200000, "Destination virtual address inappropriately aligned"},
        {0x1000000, 0x1000000, NEEDED, 1ull << 46, "Destination address too large"},
        {0x1000000, 0x1000000, NEEDED, (1ull << 46) - 4096, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fatal ? c.fatal : "passes");
        fake_hw::state().port_writes.clear();
        auto stop = FAKE_HW_RUN(placement_check(c.output, c.virt, c.needed, c.heap));
        if (c.fatal) {
            EXPECT_EQ(stop, fake_hw::Stop::halted);
            EXPECT_EQ(serial_output(), std::string("\r\n\r\n") + c.fatal + "\r\n\r\n -- System halted");
        } else {
            EXPECT_EQ(stop, fake_hw::Stop::none);
            EXPECT_EQ(serial_output(), "");
        }
    }
}

}  // namespace
