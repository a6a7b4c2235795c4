// efi_stub_entry's whole start, from the PE entry to the jump into the kernel proper,
// with each firmware call failing once in turn and with allocations refused from every
// size the start asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fake_firmware/firmware.h>
#include <fake_firmware/images.h>
#include <fake_firmware/rng.h>
#include <fake_firmware/sweep.h>
#include <fake_firmware/tcg2.h>

#include "entry.h"
#include "fake_build_constants.h"
#include "fake_hw.h"
#include "firmware.h"
#include "host_zstd.h"
#include "stub_state.h"
#include "synthetic_kernel.h"

namespace {

using fake_firmware::FakeFirmware;
using fake_firmware::SweepPoint;

struct Started {
    EFI_STATUS exit_status = EFI_ABORTED;
    fake_hw::Stop stop = fake_hw::Stop::none;
    std::string console;
};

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

const Step* fatal_step(const SweepPoint& point)
{
    std::string text = point.describe();
    for (const auto& step : fatal_steps)
        if (text.find(step.point) != std::string::npos)
            return &step;
    return nullptr;
}

// Memory of a failed start is not given back before Exit (the firmware reclaims loader
// memory of an exited image), so leaks are not findings here; double frees, bad frees,
// open handles and calls after ExitBootServices are.
TEST(EfiStubSweep, EveryFirmwareFailureEndsInTheKernelOrInExit)
{
    WholeStart start;
    fake_firmware::SweepOptions options;
    options.ignored = {fake_firmware::FindingKind::Leak};
    auto points = fake_firmware::sweep_failures(
        [&](FakeFirmware& fw) { start.setup(fw); },
        [&](FakeFirmware& fw, const SweepPoint* point) {
            Started s = start.start(fw);
            if (!point) {
                EXPECT_EQ(s.stop, fake_hw::Stop::kernel_entered) << s.console;
                return;
            }
            const Step* step = fatal_step(*point);
            if (!step) {
                EXPECT_EQ(s.stop, fake_hw::Stop::kernel_entered) << s.console;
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
        },
        options);
    EXPECT_GT(points.size(), 30u);
}

}  // namespace
