// efi_stub_entry from start to the jump into the kernel proper, against the
// fake firmware with a real compressed kernel in the image's payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <bootproto/boot_params.h>
#include <efi/guids.h>
#include <efi/protocols/memory_acceptance.h>
#include <fake_firmware/firmware.h>
#include <fake_firmware/device_path.h>
#include <fake_firmware/file_system.h>
#include <fake_firmware/fixture.h>
#include <fake_firmware/images.h>
#include <fake_firmware/memory_protection.h>
#include <fake_firmware/graphics.h>
#include <fake_firmware/pci.h>
#include <fake_firmware/rng.h>
#include <fake_firmware/tcg2.h>

#include "entry.h"
#include "event_log.h"
#include "fake_accept.h"
#include "fake_build_constants.h"
#include "fake_hw.h"
#include "firmware.h"
#include "host_zstd.h"
#include "boot_params_setup.h"
#include "memory_map.h"
#include "options.h"
#include "paging5.h"
#include "paging_levels.h"
#include "platform_data.h"
#include "scripted_random.h"
#include "stub_state.h"
#include "synthetic_kernel.h"
#include "unaccepted_memory.h"

namespace {

using synthetic::LINK_PHYS;
using synthetic::LINK_VIRT;

constexpr uint64_t ENTRY_OFFSET = 0x40;
constexpr uint64_t MEM_SIZE = 0x600000;

std::vector<uint8_t> kernel_image()
{
    synthetic::Kernel k;
    k.entry = LINK_PHYS + ENTRY_OFFSET;
    synthetic::Segment text{LINK_PHYS, std::vector<uint8_t>(0x2000, 0x90)};
    uint64_t self = LINK_VIRT + 0x1000;
    memcpy(text.bytes.data() + 0x1000, &self, 8);
    k.segments = {text};
    k.relocs64 = {LINK_VIRT + 0x1000};
    return synthetic::build(k);
}

struct Outcome {
    EFI_STATUS exit_status = EFI_ABORTED;  // what Exit returned to the starter
    fake_hw::Stop stop = fake_hw::Stop::none;
};

class StubFlow : public StubFirmwareTest {
protected:
    void SetUp() override
    {
        StubFirmwareTest::SetUp();
        image = kernel_image();
        payload = host_zstd::compress_payload(image);
        fake_build::set_payload(payload, static_cast<uint32_t>(image.size()), MEM_SIZE, MEM_SIZE - 8);
    }
    Outcome start(boot_params* bp = nullptr, bool through_pe_entry = true)
    {
        Outcome out;
        out.exit_status = fw().images().run(image_handle(), [&]() -> EFI_STATUS {
            out.stop = FAKE_HW_RUN({
                if (through_pe_entry && !bp)
                    out.exit_status = efi_image_entry(image_handle(), system_table());
                else
                    efi_stub_entry(image_handle(), system_table(), bp);
            });
            return out.exit_status;
        });
        fake_hw::state().landing = nullptr;
        return out;
    }
    // A loader's block with this command line, for the handover entry.
    boot_params* handover_block(const std::string& cmdline)
    {
        cmdline_ = cmdline;
        auto* bp = static_cast<boot_params*>(fw().memory().firmware_allocate(EfiLoaderData, 4096));
        memset(bp, 0, 4096);
        boot_params_set_cmdline(bp, reinterpret_cast<uint64_t>(cmdline_.c_str()));
        return bp;
    }
    // The firmware's random bits for the placement: the seed's 8 bytes.
    void firmware_seed(uint64_t seed)
    {
        std::vector<uint8_t> bytes(8);
        memcpy(bytes.data(), &seed, 8);
        fw().module<fake_firmware::Rng>().install();
        fw().module<fake_firmware::Rng>().set_bytes(bytes);
    }
    // Where the kernel went: its physical base and the virtual offset its
    // relocated field shows.
    struct Placed {
        uint64_t phys;
        uint64_t delta;
    };
    Placed placed()
    {
        uint64_t base = fake_hw::state().entry - ENTRY_OFFSET;
        return {base, *reinterpret_cast<uint64_t*>(base + 0x1000) - (LINK_VIRT + 0x1000)};
    }
    boot_params* entered_block() { return static_cast<boot_params*>(fake_hw::state().boot_params); }
    std::string console() { return fw().con_out().text(); }

    std::vector<uint8_t> image, payload;
    std::string cmdline_;
};

TEST_F(StubFlow, PePathBuildsTheBlockAndEntersTheKernel)
{
    Outcome out = start();
    ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
    boot_params* bp = entered_block();
    ASSERT_NE(bp, nullptr);

    // The block: a fresh page with only the PE path's fields.
    EXPECT_EQ(reinterpret_cast<uint64_t>(bp) % 4096, 0u);
    EXPECT_EQ(bp->hdr.root_flags, 1);
    EXPECT_EQ(bp->hdr.vid_mode, 0xFFFF);
    EXPECT_EQ(bp->hdr.type_of_loader, 0x21);
    EXPECT_EQ(bp->hdr.initrd_addr_max, 0x7FFFFFFFu);
    EXPECT_EQ(bp->hdr.header, 0u) << "nothing of the image's setup header is copied";
    EXPECT_EQ(bp->hdr.boot_flag, 0);
    EXPECT_EQ(bp->hdr.loadflags, KASLR_FLAG);
    EXPECT_EQ(bp->secure_boot, SECURE_BOOT_MODE_DISABLED) << "no SecureBoot variable";
    EXPECT_EQ(bp->screen_info.orig_video_isVGA, 0) << "no graphics output";
    uint64_t cmdline = bp->hdr.cmd_line_ptr | static_cast<uint64_t>(bp->ext_cmd_line_ptr) << 32;
    ASSERT_NE(cmdline, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(cmdline), "");

    // The kernel: placed 2 MiB-aligned from 16 MiB, entered at its entry with the block.
    uint64_t entry = fake_hw::state().entry;
    uint64_t base = entry - ENTRY_OFFSET;
    EXPECT_EQ(base % 0x200000, 0u);
    EXPECT_GE(base, 0x1000000u);
    const fake_firmware::Allocation* kernel = nullptr;
    for (const auto& a : fw().memory().live_at_exit())
        if (a.address == base)
            kernel = &a;
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->type, static_cast<UINT32>(EfiLoaderCode));
    EXPECT_EQ(kernel->size, 0x600000u);
    EXPECT_EQ(*reinterpret_cast<uint8_t*>(base + 0x10), 0x90);
    // Relocated by the random virtual offset: a 2 MiB step that keeps the
    // kernel inside the 1 GiB mapping area.
    uint64_t delta = *reinterpret_cast<uint64_t*>(base + 0x1000) - (LINK_VIRT + 0x1000);
    EXPECT_EQ(delta % 0x200000, 0u);
    EXPECT_LE(delta, 0x3F000000u - MEM_SIZE);

    // Boot services were left with efi_info and the e820 table filled from the final map.
    EXPECT_TRUE(fw().boot_services_exited());
    EXPECT_EQ(bp->efi_info.loader_signature, EFI64_LOADER_SIGNATURE);
    EXPECT_EQ(bp->efi_info.system_table_lo | static_cast<uint64_t>(bp->efi_info.system_table_hi) << 32,
              reinterpret_cast<uint64_t>(system_table()));
    EXPECT_EQ(bp->efi_info.desc_size, fw().memory().descriptor_size());
    auto* published = static_cast<boot_memory_map*>(fw().configuration_table(BOOT_MEMORY_MAP_GUID));
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(bp->efi_info.map_lo | static_cast<uint64_t>(bp->efi_info.map_hi) << 32,
              reinterpret_cast<uint64_t>(published->map));
    EXPECT_GT(bp->e820_entries, 0);
    EXPECT_EQ(bp->alt_mem_k, 0x8000u);
    bool kernel_in_ram = false;
    for (int i = 0; i < bp->e820_entries; i++) {
        const e820_record& r = bp->e820_table[i];
        kernel_in_ram |= r.type == AddressRangeMemory && r.base <= base && base + 0x600000 <= r.base + r.length;
    }
    EXPECT_TRUE(kernel_in_ram);
    EXPECT_TRUE(fw().calls().after_exit().empty());
    EXPECT_EQ(console(), "");
}

TEST_F(StubFlow, BadSystemTableIsNotCalledThrough)
{
    EFI_SYSTEM_TABLE copy = *system_table();
    copy.Hdr.Signature ^= 1;
    size_t calls = fw().calls().calls().size();
    EFI_STATUS status = EFI_ABORTED;
    auto stop = FAKE_HW_RUN(status = efi_image_entry(image_handle(), &copy));
    EXPECT_EQ(stop, fake_hw::Stop::none);
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw().calls().calls().size(), calls);

    // Through a handover entry there is no caller to return to: it halts.
    stop = FAKE_HW_RUN(efi_stub_entry(image_handle(), &copy, nullptr));
    EXPECT_EQ(stop, fake_hw::Stop::halted);
    EXPECT_EQ(fw().calls().calls().size(), calls);
    EXPECT_EQ(console(), "");
}

TEST_F(StubFlow, CorruptPayloadReturnsLoadError)
{
    payload[payload.size() / 2] ^= 0x01;
    fake_build::set_payload(payload, static_cast<uint32_t>(image.size()), MEM_SIZE, MEM_SIZE - 8);
    Outcome out = start();
    EXPECT_EQ(out.stop, fake_hw::Stop::none);
    EXPECT_EQ(out.exit_status, EFI_LOAD_ERROR);
    std::string text = console();
    size_t warning = text.find("EFI stub: WARNING: Decompression failed: ZSTD-compressed data is");
    size_t error = text.find("EFI stub: ERROR: Failed to decompress kernel\r\n");
    size_t tail = text.find("EFI stub: ERROR: efi_stub_entry() failed!\r\n");
    EXPECT_NE(warning, std::string::npos) << text;
    EXPECT_LT(warning, error);
    EXPECT_LT(error, tail);
    EXPECT_NE(tail, std::string::npos);
    EXPECT_FALSE(fw().boot_services_exited());
    // The kernel's pages, the block and the command line were all given back (the fixture
    // fails the test on a leak).
    for (const auto& a : fw().memory().live())
        EXPECT_NE(a.type, static_cast<UINT32>(EfiLoaderCode));
}

TEST_F(StubFlow, HandoverUsesTheLoadersBlock)
{
    auto* bp = static_cast<boot_params*>(fw().memory().firmware_allocate(EfiLoaderData, 4096));
    memset(bp, 0, 4096);
    bp->hdr.header = 0x53726448;
    bp->hdr.type_of_loader = 0xFF;
    static char cmdline[] = "console=ttyS0 memmap=8G$4G efi=debug";
    bp->hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cmdline));
    bp->ext_cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cmdline) >> 32);
    Outcome out = start(bp, false);
    ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
    EXPECT_EQ(entered_block(), bp);
    EXPECT_EQ(bp->hdr.type_of_loader, 0xFF);
    EXPECT_EQ(bp->hdr.header, 0x53726448u);
    EXPECT_EQ(efi_loaded_image, nullptr);
    EXPECT_EQ(fw().calls().count("HandleProtocol"), 0u);
    // The loader's command line was read.
    EXPECT_NE(console().find("EFI stub: memmap= detected on the kernel command line"), std::string::npos) << console();
    EXPECT_EQ(bp->hdr.loadflags & KASLR_FLAG, KASLR_FLAG);
    EXPECT_EQ(bp->efi_info.loader_signature, EFI64_LOADER_SIGNATURE);
    fw().memory().firmware_free(bp);
}

TEST_F(StubFlow, ExitRetryGoesOnToTheKernel)
{
    fw().exit_boot_services_fails_once();
    Outcome out = start();
    ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
    EXPECT_EQ(fw().calls().count("ExitBootServices"), 2u);
    EXPECT_EQ(console(), "");
}

TEST_F(StubFlow, FailuresBeforeTheKernelExitWithTheirStatus)
{
    struct Case {
        const char* service;
        uint64_t nth;
        EFI_STATUS status;
        const char* message;  // null: nothing printed
    } cases[] = {
        {"HandleProtocol", 1, EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
        {"AllocatePages", 1, EFI_OUT_OF_RESOURCES, nullptr},
        {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, nullptr},
        {"AllocatePages", 2, EFI_NOT_FOUND, "EFI stub: ERROR: Failed to decompress kernel\r\n"},
        {"ExitBootServices", 1, EFI_DEVICE_ERROR, "EFI stub: ERROR: exit_boot() failed!\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.nth));
        TearDown();
        SetUp();
        fw().calls().fail(c.service, c.nth, c.status);
        Outcome out = start();
        EXPECT_EQ(out.stop, fake_hw::Stop::none);
        EXPECT_EQ(out.exit_status, c.status);
        if (c.message) {
            EXPECT_NE(console().find(c.message), std::string::npos) << console();
        } else {
            EXPECT_EQ(console(), "");
        }
        EXPECT_FALSE(fw().boot_services_exited());
        // A failed exit leaves no published memory map behind.
        EXPECT_EQ(fw().configuration_table(BOOT_MEMORY_MAP_GUID), nullptr);
    }
}

// A failed exit gives back what the start took: the five-level paging
// trampoline, the initrd's pages and record, the event-log table and the
// option ROM's setup_data record are gone again (the fixture fails a leak),
// the loader's list ends where it ended, and no table the start installed
// stays behind.
TEST_F(StubFlow, AFailedExitGivesBackTheInitrdTablesAndRecords)
{
    auto& volume = fw().module<fake_firmware::FileSystems>().create(fake_firmware::DevicePath().pci(1, 0));
    volume.add_file(u"\\initrd.img", std::vector<uint8_t>(5000, 0x17));
    fw().images().self_loaded_image()->DeviceHandle = volume.handle();
    std::u16string options = std::u16string(u"efi=debug initrd=\\initrd.img") + u'\0';
    fw().images().self_loaded_image()->LoadOptions = options.data();
    fw().images().self_loaded_image()->LoadOptionsSize = static_cast<UINT32>(options.size() * 2);
    fw().module<fake_firmware::Tpm>().install();
    fake_firmware::PciFunction card;
    card.rom.assign(0x100, 0x5A);
    fw().module<fake_firmware::PciBus>().add(card);
    // A processor with five-level paging: the start makes its trampoline too.
    fake_hw::state().cpuid[{0, 0}] = {7, 0, 0, 0};
    fake_hw::state().cpuid[{7, 0}] = {0, 0, 1u << 16, 0};

    la57_toggle = nullptr;

    fw().calls().fail("ExitBootServices", 1, EFI_DEVICE_ERROR);
    Outcome out = start();
    EXPECT_NE(la57_toggle, nullptr) << "no trampoline was made";
    EXPECT_EQ(out.stop, fake_hw::Stop::none);
    EXPECT_EQ(out.exit_status, EFI_DEVICE_ERROR);
    EXPECT_NE(console().find("Loaded initrd from command line option"), std::string::npos) << console();
    EXPECT_NE(console().find("EFI stub: ERROR: exit_boot() failed!\r\n"), std::string::npos) << console();
    EXPECT_EQ(fw().configuration_table(OVLAN_EFI_INITRD_MEDIA_GUID), nullptr);
    EXPECT_EQ(fw().configuration_table(EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_EQ(fw().configuration_table(BOOT_MEMORY_MAP_GUID), nullptr);
    fw().images().self_loaded_image()->LoadOptions = nullptr;
    fw().images().self_loaded_image()->LoadOptionsSize = 0;
}

// The steps between the initrd and the exit reach the kernel: the
// memory-overwrite request is set, a PCI option ROM is linked behind the
// loader's setup_data record, and the loader's screen_info is cleared when no
// graphics output describes a frame buffer.
TEST_F(StubFlow, FirmwareStateOnTheWayToTheExit)
{
    fw().variables().set(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, 7, {0});
    fake_firmware::PciFunction card;
    card.rom.assign(0x100, 0x5A);
    fw().module<fake_firmware::PciBus>().add(card);
    boot_params* bp = handover_block("");
    setup_data loader{0, 7, 0};
    bp->hdr.setup_data = reinterpret_cast<uint64_t>(&loader);
    memset(&bp->screen_info, 0xEE, sizeof bp->screen_info);
    Outcome out = start(bp, false);
    ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
    auto mor = fw().variables().get(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID);
    ASSERT_TRUE(mor);
    EXPECT_EQ(mor->data, std::vector<uint8_t>{1});
    ASSERT_NE(loader.next, 0u);
    auto* rom = reinterpret_cast<const setup_pci_rom*>(loader.next);
    EXPECT_EQ(rom->head.type, SETUP_PCI);
    EXPECT_EQ(rom->rom_size, 0x100u);
    std::vector<uint8_t> zero(sizeof bp->screen_info, 0);
    EXPECT_EQ(memcmp(&entered_block()->screen_info, zero.data(), zero.size()), 0);
    fw().memory().firmware_free(bp);
}

// An SEV-SNP guest with a feature this image does not support is refused
// before anything is loaded.
TEST_F(StubFlow, UnsupportedSevSnpFeaturesRefuseTheStart)
{
    fake_hw::state().cpuid[{0x80000000, 0}] = {0x8000001F, 0, 0, 0};
    fake_hw::state().cpuid[{0x8000001F, 0}] = {0x2, 51, 0, 0};  // SEV, encryption bit 51
    fake_hw::state().msrs[0xC0010131] = 0x7 | 0x8;              // SEV, SEV-ES, SEV-SNP and bit 3
    Outcome out = start();
    EXPECT_EQ(out.stop, fake_hw::Stop::none);
    EXPECT_EQ(out.exit_status, EFI_UNSUPPORTED);
    EXPECT_EQ(console(), "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8\r\n");
    EXPECT_EQ(fw().calls().count("AllocatePages"), 1u) << "the block's page only: no kernel placed";
}

// The SEV enabling runs on the way to the kernel: outside an SEV guest it
// still clears the loader's cc_blob address.
TEST_F(StubFlow, SevEnablingClearsTheCcBlobAddress)
{
    boot_params* bp = handover_block("");
    bp->cc_blob_address = 0x12345678;
    Outcome out = start(bp, false);
    ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
    EXPECT_EQ(entered_block()->cc_blob_address, 0u);
    fw().memory().firmware_free(bp);
}

// Firmware that will not let the placed kernel's code execute stops the start.
TEST_F(StubFlow, AKernelThatCannotBeMadeExecutableStopsTheStart)
{
    fw().module<fake_firmware::MemoryAttribute>().install();
    fw().calls().fail("MemoryAttribute.ClearMemoryAttributes", 1, EFI_ACCESS_DENIED);
    Outcome out = start();
    EXPECT_EQ(out.stop, fake_hw::Stop::none);
    EXPECT_EQ(out.exit_status, EFI_ACCESS_DENIED);
    EXPECT_EQ(console(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n"
                         "EFI stub: ERROR: Failed to decompress kernel\r\n"
                         "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
    EXPECT_FALSE(fw().boot_services_exited());
}

TEST_F(StubFlow, AFailedTrampolineStopsTheStartBeforeTheExit)
{
    fake_hw::state().cpuid[{0, 0}] = {7, 0, 0, 0};
    fake_hw::state().cpuid[{7, 0}] = {0, 0, 1u << 16, 0};
    // The block's page is the first allocation, the trampoline's the second.
    fw().calls().fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES);
    Outcome out = start();
    EXPECT_EQ(out.stop, fake_hw::Stop::none);
    EXPECT_EQ(out.exit_status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), "EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n"
                         "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
    EXPECT_FALSE(fw().boot_services_exited());
}

TEST_F(StubFlow, FiveLevelsAfterTheExitWhenTheProcessorHasThem)
{
    fake_hw::state().cpuid[{0, 0}] = {7, 0, 0, 0};
    fake_hw::state().cpuid[{7, 0}] = {0, 0, 1u << 16, 0};
    alignas(4096) static uint64_t firmware_top[512];
    fake_hw::state().cr3 = reinterpret_cast<uint64_t>(firmware_top);
    Outcome out = start();
    ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
    ASSERT_EQ(fake_hw::state().toggle_calls.size(), 1u);
    EXPECT_TRUE(fake_hw::state().toggle_calls[0].interrupts_disabled);
    EXPECT_EQ(fake_hw::state().toggle_calls[0].code, reinterpret_cast<uint64_t>(la57_toggle));
    EXPECT_TRUE(fw().boot_services_exited()) << "switched only after leaving boot services";
    EXPECT_TRUE(fake_hw::state().cr4 & CR4_LA57);
}

unsigned acceptance_calls;
EFI_STATUS acceptance_status;
EFI_STATUS EFIAPI acceptance_counted(MEMORY_ACCEPTANCE_PROTOCOL* self)
{
    acceptance_calls += self != nullptr;
    return acceptance_status;
}

// Firmware oddities are reported and the start goes on to the kernel.
TEST_F(StubFlow, FirmwareQuirksAreReportedAndTheStartGoesOn)
{
    uint64_t bad_dxe[4] = {0x1122334455667788ull, 0, 0, 0};
    fw().install_configuration_table(EFI_DXE_SERVICES_TABLE_GUID, bad_dxe);
    Outcome out = start();
    ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
    EXPECT_EQ(console(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n");
    EXPECT_EQ(dxe_services_table, nullptr);
}

// The firmware is told once, before the exit, that the OS accepts memory
// itself; a failure is reported and the start goes on.
TEST_F(StubFlow, MemoryAcceptanceIsAnnounced)
{
    for (EFI_STATUS status : {EFI_SUCCESS, EFI_DEVICE_ERROR}) {
        TearDown();
        SetUp();
        acceptance_calls = 0;
        acceptance_status = status;
        MEMORY_ACCEPTANCE_PROTOCOL acceptance{acceptance_counted};
        fw().protocols().add(nullptr, MEMORY_ACCEPTANCE_PROTOCOL_GUID, &acceptance);
        Outcome out = start();
        ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
        EXPECT_EQ(acceptance_calls, 1u);
        EXPECT_EQ(console(), status == EFI_SUCCESS ? "" : "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
    }
}

// Unaccepted memory in the final map is RAM in the e820 table and marked in
// the published bitmap, whole units only; the rest was accepted at once.
TEST_F(StubFlow, UnacceptedMemoryReachesTheKernelAsTableAndRam)
{
    uint64_t range = fw().memory().base() + 0x30100000;  // 1 MiB into a 2 MiB unit
    fw().memory().add_region({EfiUnacceptedMemoryType, range, (0x800000 - 0x100000) / EFI_PAGE_SIZE});
    Outcome out = start();
    ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
    auto* t = static_cast<unaccepted_memory_table*>(fw().configuration_table(UNACCEPTED_TABLE_GUID));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->base_address, range - 0x100000);
    EXPECT_EQ(t->bitmap_bytes, 1u);
    EXPECT_EQ(t->bitmap[0], 0x0E) << "units 1 to 3 of the range's four";
    EXPECT_EQ(fake_accept::calls(), (std::vector<std::pair<uint64_t, uint64_t>>{{range, range + 0x100000}}));
    bool ram = false;
    boot_params* bp = entered_block();
    for (int i = 0; i < bp->e820_entries; i++) {
        const e820_record& r = bp->e820_table[i];
        ram |= r.type == AddressRangeMemory && r.base <= range && range + 0x700000 <= r.base + r.length;
    }
    EXPECT_TRUE(ram);
}

// With "efi=disable_early_pci_dma" the devices behind bridges lose their
// drivers and the bridges their bus mastering before the final memory map is
// read; "no_disable_early_pci_dma" after it, or no option, leaves them be.
TEST_F(StubFlow, EarlyPciDmaIsDisabledOnlyWhenAsked)
{
    struct Case {
        const char* cmdline;
        bool disabled;
    } cases[] = {
        {"efi=disable_early_pci_dma", true},
        {"quiet efi=debug,disable_early_pci_dma", true},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", false},
        {"console=ttyS0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        TearDown();
        SetUp();
        auto& pci = fw().module<fake_firmware::PciBus>();
        fake_firmware::PciFunction bridge, behind;
        bridge.class_word = 0x0604;
        behind.bus = 1;
        size_t b = pci.add(bridge);
        size_t d = pci.add(behind);
        Outcome out = start(handover_block(c.cmdline), false);
        ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
        EXPECT_EQ(pci.config16(b, 0x04), c.disabled ? 0x0003 : 0x0007);
        EXPECT_EQ(pci.disconnected(d), c.disabled);
        EXPECT_FALSE(pci.disconnected(b));
        if (c.disabled) {
            auto names = fw().calls().names();
            auto disconnect = std::find(names.begin(), names.end(), "DisconnectController");
            auto map_read = std::find(disconnect, names.end(), "GetMemoryMap");
            EXPECT_NE(map_read, names.end()) << "the final map is read after the devices were stopped";
        }
        fw().memory().firmware_free(entered_block());
    }
}

// What the kernel proper finds about the platform: the Secure Boot state
// (unless the loader set one), the frame buffer and the event-log copy.
TEST_F(StubFlow, PlatformStateInTheBlockAndTables)
{
    fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    fw().variables().set(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
    fake_firmware::GopDevice gop;
    gop.modes = {{800, 600}, {1024, 768}};
    gop.console_out = true;
    fw().module<fake_firmware::Graphics>().add(gop);
    fw().module<fake_firmware::Tpm>().install();
    Outcome out = start(handover_block("video=efifb:1024x768"), false);
    ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
    boot_params* bp = entered_block();
    EXPECT_EQ(bp->secure_boot, SECURE_BOOT_MODE_ENABLED);
    EXPECT_EQ(bp->screen_info.orig_video_isVGA, VIDEO_TYPE_EFI);
    EXPECT_EQ(bp->screen_info.lfb_width, 1024);
    EXPECT_EQ(bp->screen_info.lfb_linelength, 4096);
    auto* log = static_cast<const event_log_table*>(fw().configuration_table(EVENT_LOG_TABLE_GUID));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->log_size, fw().module<fake_firmware::Tpm>().log()->size(2));
    fw().memory().firmware_free(bp);

    // A state the loader already put in the block is kept.
    TearDown();
    SetUp();
    fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    boot_params* loaders = handover_block("");
    loaders->secure_boot = SECURE_BOOT_MODE_UNKNOWN;
    out = start(loaders, false);
    ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
    EXPECT_EQ(loaders->secure_boot, SECURE_BOOT_MODE_UNKNOWN);
    fw().memory().firmware_free(loaders);
}

// The placement seed is the firmware's 64 random bits XOR the mixer's: the
// high half picks the virtual offset among the 2 MiB steps that keep the
// kernel (MEM_SIZE) inside the 1 GiB mapping area.
TEST_F(StubFlow, VirtualOffsetFollowsTheRandomBits)
{
    struct Case {
        uint64_t firmware, mixer;
        uint64_t delta;  // from the link address
    } cases[] = {
        {0, 0, 0},
        {0x8000000000000000, 0, 0x1F400000},          // half of 0x3EA00000, rounded down to 2 MiB
        {0xFFFFFFFF00000000, 0, 0x3E800000},          // the last step: the kernel ends at 0x3FE00000
        {0x00000000FFFFFFFF, 0, 0},                   // the low half is the physical choice's
        {0, 0x4000000000000000, 0x0FA00000},          // a quarter: the mixer counts too
        {0xC000000000000000, 0x4000000000000000, 0x1F400000},  // and is XORed in
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.firmware << " ^ " << c.mixer);
        TearDown();
        SetUp();
        firmware_seed(c.firmware);
        scripted_random::values = {c.mixer};
        Outcome out = start(handover_block("console=ttyS0"), false);
        ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
        EXPECT_EQ(scripted_random::purposes, std::vector<std::string>{"EFI"});
        Placed p = placed();
        EXPECT_EQ(p.delta, c.delta);
        EXPECT_LE(0x1000000 + p.delta + MEM_SIZE, 0x40000000u) << "inside the mapping area";
        EXPECT_EQ(entered_block()->hdr.loadflags & KASLR_FLAG, KASLR_FLAG);
        fw().memory().firmware_free(entered_block());
    }
}

// Old AMI firmware and a command line that limits memory keep the kernel at
// the first slot (random value 0); the virtual offset stays random.
TEST_F(StubFlow, PhysicalPlacementOverrides)
{
    // The messages are information (level 6) and debug ones: "efi=debug" shows them.
    // Physical bits that pick the second slot of the fake's memory (its bank
    // holds 256 to 511 slots, counted in memory-map order from its base).
    constexpr uint64_t SEED = 0x8000000001000000;
    struct Case {
        const char16_t* vendor;
        uint32_t revision;
        const char* cmdline;
        std::string printed;
        bool first_slot;
    } cases[] = {
        {u"American Megatrends", 0x20000, "efi=debug mem=1G",
         "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n", true},
        {u"American Megatrends", 0x2001F, "efi=debug mem=1G",
         "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n", true},
        {u"American Megatrends", 0x2001F, "quiet efi=debug", "", false},
        {u"EDK II", 0x20000, "quiet efi=debug hugepages=4",
         "EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR\r\n", true},
        {u"EDK II", 0x20000, "efi=debug console=ttyS0 memmap=8G$4G",
         "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n", true},
        {u"EDK II", 0x20000, "efi=debug xmem=1", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        TearDown();
        SetUp();
        fw().set_vendor(c.vendor);
        fw().set_system_table_revision(c.revision);
        firmware_seed(SEED);
        uint64_t first = fw().memory().base();
        ASSERT_GE(first, 0x1000000u);
        Outcome out = start(handover_block(c.cmdline), false);
        ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
        EXPECT_EQ(console(), c.printed);
        Placed p = placed();
        EXPECT_EQ(p.phys, c.first_slot ? first : first + 0x200000);
        EXPECT_EQ(p.delta, 0x1F400000u) << "the virtual offset is still the random one";
        EXPECT_EQ(entered_block()->hdr.loadflags & KASLR_FLAG, KASLR_FLAG);
        fw().memory().firmware_free(entered_block());
    }
}

// What the command line's placement and encryption options leave in the block.
TEST_F(StubFlow, NokaslrAndMemEncryptInTheBlock)
{
    struct Case {
        const char* cmdline;
        bool kaslr;
        bool mem_encrypt;
    } cases[] = {
        {"mem_encrypt=on", true, true},
        {"mem_encrypt=off", true, false},
        {"nokaslr mem_encrypt=on,off", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        TearDown();
        SetUp();
        auto& rng = fw().module<fake_firmware::Rng>();
        rng.install();
        auto* bp = static_cast<boot_params*>(fw().memory().firmware_allocate(EfiLoaderData, 4096));
        memset(bp, 0, 4096);
        bp->hdr.xloadflags = 0x1F;
        std::string line = c.cmdline;
        bp->hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uint64_t>(line.c_str()));
        bp->ext_cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uint64_t>(line.c_str()) >> 32);
        Outcome out = start(bp, false);
        ASSERT_EQ(out.stop, fake_hw::Stop::kernel_entered) << console();
        EXPECT_EQ(bp->hdr.loadflags & KASLR_FLAG, c.kaslr ? KASLR_FLAG : 0);
        EXPECT_EQ(bp->hdr.xloadflags, c.mem_encrypt ? 0x9F : 0x1F);
        // The placement seed is asked for only with randomisation; the seed table asks anyway.
        size_t seeds = 0;
        for (const auto& r : rng.requests())
            seeds += r.default_algorithm && r.length == 8;
        EXPECT_EQ(seeds, c.kaslr ? 1u : 0u);
        uint64_t base = fake_hw::state().entry - ENTRY_OFFSET;
        uint64_t delta = *reinterpret_cast<uint64_t*>(base + 0x1000) - (LINK_VIRT + 0x1000);
        if (!c.kaslr)
            EXPECT_EQ(delta, 0u) << "the link address: nothing relocated";
        fw().memory().firmware_free(bp);
    }
}

// Every occurrence of a word counts that stands at the start or after white
// space; the words are tried in their table order.
TEST(MemoryOverride, EveryOccurrenceOfEachWord)
{
    struct Case {
        const char* line;
        const char* want;
    } cases[] = {
        {"mem=1G", "mem="},
        {"quiet memmap=8G$4G", "memmap="},
        {"xmem=1 mem=2", "mem="},
        {"xmem=1 memmap=2", "memmap="},
        {"xmemmap=1 nomemmap=2 memmap=3", "memmap="},
        {"xhugepages=1 xmem=2 hugepages=3", "hugepages="},
        {"hugepages=1 xmem=2 mem=3", "mem="},
        {"hugepages=4 mem=1G", "mem="},
        {"a\thugepages=4", "hugepages="},
        {"nomem=1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = memory_override_find(c.line);
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.line;
        else
            EXPECT_EQ(got, nullptr) << c.line;
    }
    EXPECT_EQ(memory_override_find(nullptr), nullptr);
}

}  // namespace
