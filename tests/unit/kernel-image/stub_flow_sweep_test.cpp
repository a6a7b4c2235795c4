// efi_stub_entry's whole start, from the PE entry to the jump into the kernel proper,
// with each firmware call failing once in turn and with allocations refused from every
// size the start asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <bootproto/boot_params.h>
#include <efi/guids.h>
#include <efi/random_seed_table.h>
#include <fake_firmware/firmware.h>
#include <fake_firmware/images.h>
#include <fake_firmware/rng.h>
#include <fake_firmware/sweep.h>
#include <fake_firmware/tcg2.h>

#include "entry.h"
#include "event_log.h"
#include "fake_build_constants.h"
#include "fake_hw.h"
#include "firmware.h"
#include "memory_map.h"
#include "setup_data_list.h"
#include "host_zstd.h"
#include "stub_state.h"
#include "synthetic_kernel.h"

namespace {

using fake_firmware::FakeFirmware;
using fake_firmware::SweepPoint;

// What the kernel proper receives, as far as it must not depend on where things landed.
struct Received {
    std::string cmdline;
    std::vector<uint8_t> header;       // the setup header the flow fills
    uint8_t secure_boot = 0;
    std::vector<uint8_t> screen_info;
    uint32_t loader_signature = 0;
    bool e820_filled = false;
    uint8_t kernel_byte = 0;           // a byte of the unpacked kernel
    std::vector<uint8_t> seed;         // the seed table's bits; empty when there is none
    bool have_seed = false;
    std::vector<uint8_t> log;          // the event-log table; empty when there is none
    bool have_log = false;
};

struct Started {
    EFI_STATUS exit_status = EFI_ABORTED;
    fake_hw::Stop stop = fake_hw::Stop::none;
    std::string console;
    Received received;
    std::vector<std::string> unowned;  // live allocations the kernel does not receive
    bool seed_left = false;            // a failed start left the refreshed seed table installed
};

template <class T> std::vector<uint8_t> bytes_of(const T& value)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(p, p + sizeof value);
}

// Marks what the kernel proper receives as handed over and reads its values.
Received kernel_receives(FakeFirmware& fw)
{
    Received r;
    auto& memory = fw.memory();
    auto* bp = static_cast<boot_params*>(fake_hw::state().boot_params);
    memory.hand_over(bp);
    uint64_t cmdline = bp->hdr.cmd_line_ptr | static_cast<uint64_t>(bp->ext_cmd_line_ptr) << 32;
    if (cmdline) {
        memory.hand_over(reinterpret_cast<void*>(cmdline));
        r.cmdline = reinterpret_cast<const char*>(cmdline);
    }
    setup_header header = bp->hdr;
    header.cmd_line_ptr = 0;
    header.setup_data = 0;
    r.header = bytes_of(header);
    r.secure_boot = bp->secure_boot;
    r.screen_info = bytes_of(bp->screen_info);
    r.loader_signature = bp->efi_info.loader_signature;
    r.e820_filled = bp->e820_entries > 0;
    uint64_t entry = fake_hw::state().entry;
    memory.hand_over(reinterpret_cast<void*>(entry));
    r.kernel_byte = *reinterpret_cast<const uint8_t*>(entry);
    if (uint64_t ramdisk = bp->hdr.ramdisk_image | static_cast<uint64_t>(bp->ext_ramdisk_image) << 32)
        memory.hand_over(reinterpret_cast<void*>(ramdisk));
    setup_data_walk(bp, [&](setup_data* record) { memory.hand_over(record); });
    for (const EFI_GUID* guid : {&BOOT_MEMORY_MAP_GUID, &UNACCEPTED_TABLE_GUID, &OVLAN_EFI_INITRD_MEDIA_GUID})
        if (void* table = fw.configuration_table(*guid))
            memory.hand_over(table);
    if (auto* seed = static_cast<random_seed_table*>(fw.configuration_table(RANDOM_SEED_TABLE_GUID))) {
        memory.hand_over(seed);
        r.have_seed = true;
        r.seed.assign(seed->bits, seed->bits + seed->size);
    }
    if (auto* log = static_cast<event_log_table*>(fw.configuration_table(EVENT_LOG_TABLE_GUID))) {
        memory.hand_over(log);
        r.have_log = true;
        r.log.assign(log->log, log->log + log->log_size);
    }
    return r;
}

struct WholeStart {
    std::vector<uint8_t> payload;
    std::u16string options = std::u16string(u"console=ttyS0 quiet") + u'\0';

    WholeStart()
    {
        synthetic::Kernel k;
        k.entry = synthetic::LINK_PHYS + 0x40;
        k.segments = {synthetic::Segment{synthetic::LINK_PHYS, std::vector<uint8_t>(0x2000, 0x90)}};
        std::vector<uint8_t> image = synthetic::build(k);
        payload = host_zstd::compress_payload(image);
        fake_build::set_payload(payload, static_cast<uint32_t>(image.size()), 0x600000, 0x600000 - 8);
    }

    void setup(FakeFirmware& fw)
    {
        stub_state_reset();
        efi_system_table = fw.system_table();
        fw.module<fake_firmware::Rng>().install();
        fw.module<fake_firmware::Tpm>().install();
        fw.images().self_loaded_image()->LoadOptions = options.data();
        fw.images().self_loaded_image()->LoadOptionsSize = static_cast<UINT32>(options.size() * 2);
    }

    Started start(FakeFirmware& fw)
    {
        Started out;
        out.exit_status = fw.images().run(fw.image_handle(), [&]() -> EFI_STATUS {
            out.stop = FAKE_HW_RUN({ out.exit_status = efi_image_entry(fw.image_handle(), fw.system_table()); });
            return out.exit_status;
        });
        fake_hw::state().landing = nullptr;
        out.console = fw.con_out().text();
        if (out.stop == fake_hw::Stop::kernel_entered) {
            out.received = kernel_receives(fw);
            for (const auto& a : fw.memory().live())
                if (!a.handed_over)
                    out.unowned.push_back(std::to_string(a.size) + " bytes at " + std::to_string(a.address));
        } else if (void* seed = fw.configuration_table(RANDOM_SEED_TABLE_GUID)) {
            // The refreshed seed stays for whatever the firmware starts next.
            fw.memory().hand_over(seed);
            out.seed_left = true;
        }
        stub_state_reset();
        return out;
    }
};

// What a failing call ends the start with: the kernel proper entered, or Exit with a
// status and exactly this console text. The first row whose text the failure point
// shows holds; rows not listed reach the kernel.
struct Step {
    const char* point;
    bool point_status;  // Exit gets the failing call's own status
    const char* console;
};

const char* const tail = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";

const Step fatal_steps[] = {
    {"HandleProtocol call #1 ", true, "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
    {"AllocatePages call #1 ", true, ""},          // the block's page
    {"AllocatePool call #2 ", false, ""},          // the command line: EFI_OUT_OF_RESOURCES
    {"AllocatePool call #3 ", true, "EFI stub: ERROR: Failed to parse options\r\n"},
    {"GetMemoryMap call #1 ", false, "EFI stub: ERROR: Failed to decompress kernel\r\n"},
    {"AllocatePool call #4 ", true, "EFI stub: ERROR: Failed to decompress kernel\r\n"},
    {"GetMemoryMap call #2 ", true, "EFI stub: ERROR: Failed to decompress kernel\r\n"},
    {"AllocatePages call #2 ", true, "EFI stub: ERROR: Failed to decompress kernel\r\n"},
    {"GetMemoryMap call #3 ", false, "EFI stub: ERROR: exit_boot() failed!\r\n"},
    {"AllocatePool call #7 ", true, "EFI stub: ERROR: exit_boot() failed!\r\n"},
    {"GetMemoryMap call #4 ", true, "EFI stub: ERROR: exit_boot() failed!\r\n"},
    {"GetMemoryMap call #5 ", false, "EFI stub: ERROR: exit_boot() failed!\r\n"},
    {"AllocatePool call #8 ", true, "EFI stub: ERROR: exit_boot() failed!\r\n"},
    {"InstallConfigurationTable call #3 ", true, "EFI stub: ERROR: exit_boot() failed!\r\n"},
    {"GetMemoryMap call #6 ", true, "EFI stub: ERROR: exit_boot() failed!\r\n"},
};

// The first row whose point text the failure point shows, or null.
template <class Row, size_t N> const Row* row_for(const Row (&rows)[N], const SweepPoint& point)
{
    std::string text = point.describe();
    for (const auto& row : rows)
        if (text.find(row.point) != std::string::npos)
            return &row;
    return nullptr;
}

// A failure the start passes over: what it may take from the kernel (the failing
// step's own output) and what it prints (the console shows errors only: "quiet").
struct Passed {
    const char* point;
    const char* console;
    bool no_seed = false;         // the seed table is missing
    bool no_log = false;          // the event-log table is missing
    bool other_log = false;       // the log lacks the failed measurement
    bool other_secure_boot = false;
};

const char* const measure_failed = "EFI stub: WARNING: Failed to measure data for event 1: ";

const Passed passed_steps[] = {
    {"LocateProtocol call #1 ", "", false, false, true},                                    // no TPM for the options
    {"AllocatePool call #1 ", measure_failed, false, false, true},                          // the options' event
    {"Tcg2.HashLogExtendEvent call #1 ", measure_failed, false, false, true},
    {"GetVariable call #1 ", "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n", false, false, false,
     true},
    {"LocateProtocol call #4 ", "", true},                                                  // no RNG for the seed
    {"AllocatePool call #5 ", "", true},                                                    // the seed table
    {"Rng.GetRNG call #2 ", "", true},
    {"InstallConfigurationTable call #1 ", "", true},
    {"LocateProtocol call #5 ", "", false, true},                                           // no TPM for the log
    {"Tcg2.GetEventLog call #1 ", "", false, false, true},                                  // the older format's log
    {"AllocatePool call #6 ", "EFI stub: ERROR: Unable to allocate memory for event log\r\n", false, true},
    {"InstallConfigurationTable call #2 ", "", false, true},
};

// The kernel was entered with nothing live but what it receives, and with the values of
// the unfailed start but for the failing step's own output.
void expect_reached_kernel(const Started& s, const Received& unfailed, const SweepPoint* point)
{
    ASSERT_EQ(s.stop, fake_hw::Stop::kernel_entered) << s.console;
    EXPECT_EQ(s.unowned, std::vector<std::string>{}) << "live beyond what the kernel receives";
    if (!point)
        return;
    static const Passed nothing{"", ""};
    const Passed* step = row_for(passed_steps, *point);
    if (!step)
        step = &nothing;
    const Received& r = s.received;
    std::string want = step->console;
    if (want == measure_failed) {
        char status[32];
        snprintf(status, sizeof status, "0x%llx\r\n", static_cast<unsigned long long>(point->status));
        want += status;
    }
    EXPECT_EQ(s.console, want);
    EXPECT_EQ(r.cmdline, unfailed.cmdline);
    EXPECT_EQ(r.header, unfailed.header);
    EXPECT_EQ(r.screen_info, unfailed.screen_info);
    EXPECT_EQ(r.loader_signature, unfailed.loader_signature);
    EXPECT_TRUE(r.e820_filled);
    EXPECT_EQ(r.kernel_byte, unfailed.kernel_byte);
    if (!step->other_secure_boot)
        EXPECT_EQ(r.secure_boot, unfailed.secure_boot);
    EXPECT_EQ(r.have_seed, !step->no_seed);
    if (r.have_seed)
        EXPECT_EQ(r.seed.size(), unfailed.seed.size());
    EXPECT_EQ(r.have_log, !step->no_log);
    if (r.have_log && !step->other_log)
        EXPECT_EQ(r.log, unfailed.log);
}

// A failed start gives back all it took before Exit; one that reaches the kernel keeps
// only what the kernel receives.
TEST(EfiStubSweep, EveryFirmwareFailureEndsInTheKernelOrInExit)
{
    WholeStart start;
    Received unfailed;
    auto points = fake_firmware::sweep_failures(
        [&](FakeFirmware& fw) { start.setup(fw); },
        [&](FakeFirmware& fw, const SweepPoint* point) {
            Started s = start.start(fw);
            if (!point) {
                unfailed = s.received;
                EXPECT_TRUE(unfailed.have_seed);
                EXPECT_TRUE(unfailed.have_log);
            }
            const Step* step = point ? row_for(fatal_steps, *point) : nullptr;
            if (!step) {
                expect_reached_kernel(s, unfailed, point);
                return;
            }
            EXPECT_EQ(s.stop, fake_hw::Stop::none) << "a failed required step reached the kernel";
            EXPECT_TRUE(EFI_ERROR(s.exit_status));
            if (step->point_status)
                EXPECT_EQ(s.exit_status, point->status);
            std::string want = step->console;
            if (!want.empty() && want.find("LOADED_IMAGE") == std::string::npos)
                want += tail;
            EXPECT_EQ(s.console, want);
            EXPECT_FALSE(fw.boot_services_exited());
            // Only the steps after the seed's refresh leave its table behind.
            EXPECT_EQ(s.seed_left, want.find("exit_boot() failed!") != std::string::npos);
        });
    EXPECT_GT(points.size(), 30u);
}

// With every allocation from some size up refused, the start still either enters the
// kernel with nothing live but what it receives, or ends in Exit with an error and the
// console text of one of the required steps, having given back all it took. A refusal
// is EFI_OUT_OF_RESOURCES, and so is every such ending.
TEST(EfiStubSweep, EveryAllocationLimitEndsInTheKernelOrInExit)
{
    WholeStart start;
    std::vector<std::string> endings;
    for (const auto& step : fatal_steps) {
        std::string want = step.console;
        if (!want.empty() && want.find("LOADED_IMAGE") == std::string::npos)
            want += tail;
        endings.push_back(want);
    }
    size_t exits = 0;
    auto points = fake_firmware::sweep_allocation_limits(
        [&](FakeFirmware& fw) { start.setup(fw); },
        [&](FakeFirmware& fw, const SweepPoint* point) {
            Started s = start.start(fw);
            if (!point || s.stop == fake_hw::Stop::kernel_entered) {
                expect_reached_kernel(s, Received{}, nullptr);
                return;
            }
            exits++;
            EXPECT_EQ(s.stop, fake_hw::Stop::none);
            EXPECT_EQ(s.exit_status, EFI_OUT_OF_RESOURCES) << "every refusal is reported as it came";
            EXPECT_NE(std::find(endings.begin(), endings.end(), s.console), endings.end()) << s.console;
            EXPECT_FALSE(fw.boot_services_exited());
        });
    EXPECT_GT(points.size(), 5u);
    EXPECT_GT(exits, 0u);
}

}  // namespace
