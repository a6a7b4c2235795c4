// The stub's whole run with each firmware call failing once in turn, and with allocations
// refused from every size the run asks for: each failure ends with nothing left behind,
// the kernel image started only when the failing step may be passed over, and the
// failure's own message on the console.

#include <gtest/gtest.h>

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <regex>

#include <string>
#include <vector>

#include "boot/initrds.h"
#include "boot/kernel-handover.h"
#include "boot/random-seed.h"
#include "boot/stub.h"
#include "boot/export-vars.h"
#include "efi/guids.h"
#include "fake_firmware/block_io.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/gpt.h"
#include "fake_firmware/rng.h"
#include "fake_firmware/smbios.h"
#include "fake_firmware/sweep.h"
#include "fake_firmware/tcg2.h"
#include "fake_firmware/text.h"
#include "kernel_recorder.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::FakeFirmware;
using fake_firmware::SweepPoint;
using test_pe::bytes;

const EFI_STATUS kernel_status = EFI_END_OF_MEDIA;

// The stub's messages on the console, each without its "file:line@function: " prefix.
std::vector<std::string> messages(const std::string& console)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < console.size()) {
        size_t end = console.find("\r\n", at);
        std::string line = console.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? console.size() : end + 2;
        size_t prefix = line.find(": ", line.find('@') == std::string::npos ? 0 : line.find('@'));
        out.push_back(line.find('@') != std::string::npos && prefix != std::string::npos ? line.substr(prefix + 2)
                                                                                          : line);
    }
    return out;
}

// A boot with something for every step: a TPM, the SMBIOS extra, a GPT disk whose ESP
// holds a seed file, credentials and extensions, randomness for the seed.
struct WholeBoot {
    std::vector<uint8_t> uki = test_pe::build({
        {".ovlan", test_pe::build({{".text", std::vector<uint8_t>(32, 0xCC)}})},
        {".cmdline", bytes("console=ttyS0")},
        {".initrd", bytes("initrd")},
        {".ucode", bytes("ucode")},
    });
    fake_firmware::DevicePath self_path = fake_firmware::DevicePath().file(u"\\EFI\\a.efi");

    void setup(FakeFirmware& fw)
    {
        ST = fw.system_table();
        BS = fw.boot_services();
        RT = fw.runtime_services();
        log_error_count = 0;
        fake_cpu::reset();
        fw.images().set_self_image(uki);
        fw.module<fake_firmware::Tpm>().install();
        fw.module<fake_firmware::Smbios>().publish(
            fake_firmware::SmbiosBuilder().oem_strings({"io.korvane.stub.kernel-cmdline-extra=extra"}).build());
        fw.module<fake_firmware::Rng>().install();
        auto image = fake_firmware::GptBuilder(512, 8192)
                         .add(EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, efi_guid("e5b0c3a1-2f4d-4e6b-8a9c-0d1e2f3a4b5c"), 4096)
                         .build();
        auto& disk = fw.module<fake_firmware::Disks>().add(image, fake_firmware::DevicePath().pci(3, 0).sata(0));
        auto& esp = fw.module<fake_firmware::FileSystems>().create_on(disk.partitions.at(0).handle);
        esp.add_file(u"\\loader\\random-seed", std::vector<uint8_t>(512, 0x5A));
        esp.add_file(u"\\loader\\credentials\\g.cred", "global");
        esp.add_file(u"\\EFI\\a.efi.extra.d\\own.cred", "own");
        esp.add_file(u"\\EFI\\a.efi.extra.d\\ext.raw", "sysext");
        esp.add_file(u"\\EFI\\a.efi.extra.d\\conf.confext.raw", "confext");
        fw.images().self_loaded_image()->DeviceHandle = disk.partitions.at(0).handle;
        fw.images().self_loaded_image()->FilePath = self_path.get();
    }

    ~WholeBoot()
    {
        ST = nullptr;
        BS = nullptr;
        RT = nullptr;
    }
};

struct Outcome {
    EFI_STATUS status;
    Seen seen;
    std::vector<std::string> messages;
};

Outcome run_whole_boot(FakeFirmware& fw)
{
    Outcome out{};
    kernel_records(fw, &out.seen, kernel_status);
    out.status = run(fw.image_handle());
    // A published seed belongs to the kernel.
    if (void* table = fw.configuration_table(RANDOM_SEED_TABLE_GUID))
        fw.memory().hand_over(table);
    out.messages = messages(fw.con_out().text());
    return out;
}

// What a failing step of the run ends with.
enum class Ends {
    KernelStarts,  // passed over: the kernel image is still started and returns
    RunFails,      // `run` returns the firmware's status without starting the kernel image
    Halts,         // the allocator's assertion halts the machine
};

// One step of the run, told by a text the failure point shows ("File.Read call #2
// (\EFI\a.efi.extra.d) from readdir": service, which call, what it was about, the caller;
// GUIDs named), and what its failure ends with: the stub's messages in order, "%m" for
// the injected status's text, "*" for any text. The first matching row holds.
struct Step {
    const char* point;
    Ends ends;
    std::vector<std::string> messages;
    const char16_t* not_announced = nullptr;  // a StubPcr variable the failure must keep from being written
    bool messages_lost = false;               // the console itself fails
    bool provider_stays = false;              // the initrd provider cannot be taken down
    uint64_t up_to_call = UINT64_MAX;         // the row holds for the service's calls up to this one
};

const char* const xmalloc_halt =
    "korvane-boot: Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' failed at util.cpp:*@xmalloc, "
    "halting.";
const char* const xmalloc_pages_halt =
    "korvane-boot: Assertion 'BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS' failed at "
    "util.cpp:*@xmalloc_pages, halting.";

const std::vector<Step>& whole_run_steps()
{
    static const std::vector<Step> steps = {
        // Fatal: the run ends with the firmware's status and its message.
        {"HandleProtocol call #1 (LoadedImage) from run", Ends::RunFails,
         {"Error getting a LoadedImageProtocol handle: %m"}},
        {"LoadImage", Ends::RunFails, {"Error loading kernel image: %m"}},
        {"(LoadedImage) from ovlan_exec", Ends::RunFails, {"Error getting kernel loaded image protocol: %m"}},
        {"InstallMultipleProtocolInterfaces", Ends::RunFails, {"Error registering initrd: %m"}},
        {"StartImage", Ends::RunFails, {"Error starting kernel image: %m"}},

        // Allocations the stub does without.
        {"AllocatePool call #22 (36 bytes) from process_random_seed", Ends::KernelStarts,
         {"Failed to allocate EFI table for random seed: %m"}},
        {"from file_read", Ends::KernelStarts, {"Failed to read *, ignoring: %m"}},
        {"AllocatePool call #44 ", Ends::KernelStarts, {"Failed to pack cpio prefix: %m"}},
        {"from try_malloc", Ends::KernelStarts, {"Failed to pack cpio *: %m"}},
        {"AllocatePages call #1 (4096 bytes) from read_blocks", Ends::KernelStarts, {}},
        {"AllocatePages call #2 (16384 bytes) from read_blocks", Ends::KernelStarts, {}},
        {"from combine_initrds", Ends::KernelStarts, {}},  // below 4 GiB refused: anywhere
        // Every other allocation halts.
        {"AllocatePool", Ends::Halts, {xmalloc_halt}},
        {"AllocatePages", Ends::Halts, {xmalloc_pages_halt}},

        // The random seed: every failure stops the refresh, most with a message.
        {"Rng.GetRNG", Ends::KernelStarts, {"Failed to acquire RNG data, proceeding without: %m"}},
        {"(LoaderSystemToken)", Ends::KernelStarts, {"Failed to read LoaderSystemToken EFI variable: %m"}},
        {"File.GetInfo call #1 (\\loader\\random-seed)", Ends::KernelStarts,
         {"Failed to get file info for random seed: %m"}},
        {"File.Read call #1 (\\loader\\random-seed)", Ends::KernelStarts, {"Failed to read random seed file: %m"}},
        {"(\\loader\\random-seed) from rewind", Ends::KernelStarts,
         {"Failed to seek to beginning of random seed file: %m"}},
        {"File.SetPosition call #2 (\\loader\\random-seed)", Ends::KernelStarts,
         {"Failed to seek to offset of random seed file: %m"}},
        {"File.Write", Ends::KernelStarts, {"Failed to write random seed file: %m"}},
        {"File.Flush", Ends::KernelStarts, {"Failed to flush random seed file: %m"}},
        {"InstallConfigurationTable call #1 (RandomSeedTable)", Ends::KernelStarts,
         {"Failed to install EFI table for random seed: %m"}},
        {"FileSystem.OpenVolume call #1 ", Ends::KernelStarts, {}},

        // Addons: the global directory, then the image's own one (read by calls #2 to #7).
        {"FileSystem.OpenVolume call #2 ", Ends::KernelStarts,
         {"Unable to open root directory: %m", "Error loading global addons, ignoring: %m"}},
        {"FileSystem.OpenVolume call #3 ", Ends::KernelStarts,
         {"Unable to open root directory: %m", "Error loading UKI-specific addons, ignoring: %m"}},
        {"File.GetInfo call #2 (\\EFI\\a.efi.extra.d)", Ends::KernelStarts,
         {"Failed to open addons directory '\\EFI\\a.efi.extra.d': %m", "Error loading UKI-specific addons, ignoring: %m"}},
        {"(\\EFI\\a.efi.extra.d) from readdir", Ends::KernelStarts,
         {"Failed to read addons directory of loaded image: %m", "Error loading UKI-specific addons, ignoring: %m"},
         nullptr, false, false, 7},

        // The command line's SMBIOS extra.
        {"(PCR 12, type 0xd, extra)", Ends::KernelStarts,
         {"Unable to add load options (i.e. kernel command) line measurement to PCR 12: %m"},
         u"StubPcrKernelParameters"},

        // The sidecar archives: a directory that cannot be read drops its archive, a file
        // that cannot be read only itself, an archive that cannot be measured is dropped.
        {"FileSystem.OpenVolume", Ends::KernelStarts, {"Unable to open root directory: %m"}},
        {"File.GetInfo call #3 (\\EFI\\a.efi.extra.d)", Ends::KernelStarts,
         {"Failed to open extra directory of loaded image: %m"}},
        {"File.GetInfo call #5 (\\loader\\credentials)", Ends::KernelStarts,
         {"Failed to open extra directory of loaded image: %m"}},
        {"File.GetInfo call #7 (\\EFI\\a.efi.extra.d)", Ends::KernelStarts,
         {"Failed to open extra directory of loaded image: %m"}},
        {"File.GetInfo call #9 (\\EFI\\a.efi.extra.d)", Ends::KernelStarts,
         {"Failed to open extra directory of loaded image: %m"}},
        {"from readdir", Ends::KernelStarts, {"Failed to read extra directory of loaded image: %m"}},
        {"own.cred", Ends::KernelStarts, {"Failed to read own.cred, ignoring: %m"}},
        {"g.cred", Ends::KernelStarts, {"Failed to read g.cred, ignoring: %m"}},
        {"conf.confext.raw", Ends::KernelStarts, {"Failed to read conf.confext.raw, ignoring: %m"}},
        {"ext.raw", Ends::KernelStarts, {"Failed to read ext.raw, ignoring: %m"}},
        {"(PCR 12, type 0xd, Credentials initrd)", Ends::KernelStarts,
         {"Unable to add cpio TPM measurement for PCR 12 (Credentials initrd), ignoring: %m"}},
        {"(PCR 12, type 0xd, Global credentials initrd)", Ends::KernelStarts,
         {"Unable to add cpio TPM measurement for PCR 12 (Global credentials initrd), ignoring: %m"}},
        {"(PCR 13, type 0xd, System extension initrd)", Ends::KernelStarts,
         {"Unable to add cpio TPM measurement for PCR 13 (System extension initrd), ignoring: %m"},
         u"StubPcrInitRDSysExts"},
        {"(PCR 12, type 0xd, Configuration extension initrd)", Ends::KernelStarts,
         {"Unable to add cpio TPM measurement for PCR 12 (Configuration extension initrd), ignoring: %m"},
         u"StubPcrInitRDConfExts"},

        // The image's own sections: a failed measurement is not announced.
        {"(PCR 11, ", Ends::KernelStarts, {}, u"StubPcrKernelImage"},

        // After the kernel image returned: the provider that cannot be looked at or
        // removed stays installed (the firmware still points at it).
        {"HandleProtocol call #17 (LoadFile2) from ovlan_exec", Ends::KernelStarts, {}, nullptr, false, true},
        {"UninstallMultipleProtocolInterfaces", Ends::KernelStarts, {}, nullptr, false, true},
        {"ConOut.", Ends::KernelStarts, {}, nullptr, true},

        // Everything else is passed over silently: the measuring services and the section
        // measurements, the partition search, the variables, device-path texts, the
        // console mode, unloading the kernel image.
        {"", Ends::KernelStarts, {}},
    };
    return steps;
}

// The failure point as a row of the table reads it: GUIDs by name.
std::string point_text(const SweepPoint& point)
{
    std::string text = point.describe();
    text = text.substr(text.find(": ") + 2);
    const std::pair<EFI_GUID, const char*> names[] = {
        {EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage"},
        {EFI_LOAD_FILE2_PROTOCOL_GUID, "LoadFile2"},
        {EFI_DEVICE_PATH_PROTOCOL_GUID, "DevicePath"},
        {EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, "DevicePathToText"},
        {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "SimpleFileSystem"},
        {EFI_BLOCK_IO_PROTOCOL_GUID, "BlockIo"},
        {EFI_RNG_PROTOCOL_GUID, "Rng"},
        {EFI_TCG2_PROTOCOL_GUID, "Tcg2"},
        {EFI_CC_MEASUREMENT_PROTOCOL_GUID, "CcMeasurement"},
        {EFI_SHELL_PARAMETERS_PROTOCOL_GUID, "ShellParameters"},
        {EFI_CONSOLE_CONTROL_PROTOCOL_GUID, "ConsoleControl"},
        {RANDOM_SEED_TABLE_GUID, "RandomSeedTable"},
    };
    for (const auto& [guid, name] : names) {
        std::string g = fake_firmware::guid_text(guid);
        for (size_t at; (at = text.find(g)) != std::string::npos;)
            text.replace(at, g.size(), name);
    }
    return text;
}

const Step& step_of(const SweepPoint& point)
{
    std::string text = point_text(point);
    for (const auto& step : whole_run_steps())
        if (text.find(step.point) != std::string::npos && point.nth <= step.up_to_call)
            return step;
    return whole_run_steps().back();
}

const char* status_text(EFI_STATUS status)
{
    switch (status) {
    case EFI_LOAD_ERROR: return "Load error";
    case EFI_INVALID_PARAMETER: return "Invalid parameter";
    case EFI_UNSUPPORTED: return "Unsupported";
    case EFI_DEVICE_ERROR: return "Device error";
    case EFI_OUT_OF_RESOURCES: return "Out of resources";
    case EFI_NOT_FOUND: return "Not found";
    case EFI_END_OF_MEDIA: return "End of media";
    default: return "?";
    }
}

// A message of the table as a regular expression: "%m" the status, "*" any text.
std::string message_pattern(const std::string& message, EFI_STATUS status)
{
    std::string out;
    for (size_t i = 0; i < message.size(); i++) {
        if (message.compare(i, 2, "%m") == 0) {
            out += status_text(status);
            i++;
        } else if (message[i] == '*') {
            out += ".*";
        } else {
            if (strchr("\\^$.|?+()[]{}", message[i]))
                out += '\\';
            out += message[i];
        }
    }
    return out;
}

bool messages_match(const std::vector<std::string>& got, const std::vector<std::string>& want, EFI_STATUS status)
{
    if (got.size() != want.size())
        return false;
    for (size_t i = 0; i < got.size(); i++)
        if (!std::regex_match(got[i], std::regex(message_pattern(want[i], status))))
            return false;
    return true;
}

jmp_buf* halt_exit;
EFI_STATUS(EFIAPI* firmware_stall)(UINTN);

// An unexpected halt inside the run leaves it, as the machine would stop, and fails the
// test; the fake's findings after it are the halt's, not the stub's.
EFI_STATUS EFIAPI stall_unless_halting(UINTN microseconds)
{
    if (microseconds == 60 * 1000 * 1000)
        longjmp(*halt_exit, 1);
    return firmware_stall(microseconds);
}

bool halts_in(FakeFirmware& fw, const std::function<void()>& body)
{
    jmp_buf here;
    halt_exit = &here;
    firmware_stall = fw.boot_services()->Stall;
    fw.boot_services()->Stall = stall_unless_halting;
    bool halted = setjmp(here) != 0;
    if (!halted)
        body();
    fw.boot_services()->Stall = firmware_stall;
    return halted;
}

// A halt by design, in a child process: its exit code and the assertion's text.
void expect_halt(FakeFirmware& fw, const std::string& assertion)
{
    EXPECT_EXIT(
        {
            exit_on_halt();
            run(fw.image_handle());
        },
        testing::ExitedWithCode(HALT_EXIT_CODE),
        "@efi_assert: " + message_pattern(assertion, EFI_SUCCESS) + "\r\n\n@attribute=0x[0-9a-f]+$");
}

std::vector<std::string> announced(FakeFirmware& fw)
{
    std::vector<std::string> out;
    for (const char16_t* name :
         {u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts"})
        if (fw.variables().get_text(name, LOADER_INTERFACE_VENDOR_GUID))
            out.push_back(utf8(name));
    return out;
}

// The provider left installed on purpose is taken down, so the fake's checks see the rest.
bool take_down_provider(FakeFirmware& fw)
{
    const EFI_DEVICE_PATH_PROTOCOL* dp = &initrd_device_path.vendor.Header;
    EFI_HANDLE h;
    if (fw.protocols().locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &h) != EFI_SUCCESS)
        return false;
    void* loader = fw.protocols().find(h, EFI_LOAD_FILE2_PROTOCOL_GUID);
    fw.protocols().uninstall(h, &EFI_LOAD_FILE2_PROTOCOL_GUID, loader);
    fw.protocols().uninstall(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, fw.protocols().find(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
    fw.memory().free_pool(loader, nullptr);
    return true;
}

size_t newc_archives(const std::vector<uint8_t>& initrd)
{
    std::string text(initrd.begin(), initrd.end());
    size_t n = 0;
    for (size_t at = text.find("TRAILER!!!"); at != std::string::npos; at = text.find("TRAILER!!!", at + 1))
        n++;
    return n;
}

// Every failable firmware call of a whole run fails once in turn, allocations included.
TEST(StubRunSweep, EveryFirmwareFailureEndsAsItsStepSays)
{
    WholeBoot boot;
    std::vector<std::string> all_announced;
    auto setup = [&](FakeFirmware& fw) { boot.setup(fw); };
    auto flow = [&](FakeFirmware& fw, const SweepPoint* point) {
        if (!point) {
            Outcome o = run_whole_boot(fw);
            EXPECT_EQ(o.status, kernel_status);
            EXPECT_TRUE(o.seen.started);
            // Every step had something to do: four archives beside the sections, a seed,
            // four measured PCRs announced.
            EXPECT_EQ(newc_archives(o.seen.initrd), 4u);
            EXPECT_NE(fw.configuration_table(RANDOM_SEED_TABLE_GUID), nullptr);
            all_announced = announced(fw);
            EXPECT_EQ(all_announced.size(), 4u);
            return;
        }
        SCOPED_TRACE(point_text(*point));
        const Step& step = step_of(*point);
        if (step.ends == Ends::Halts) {
            expect_halt(fw, step.messages.at(0));
            fw.calls().clear_injections();  // the failure came in the child
            return;
        }
        Outcome o{};
        if (halts_in(fw, [&] { o = run_whole_boot(fw); })) {
            ADD_FAILURE() << "halted: " << fw.con_out().text();
            return;
        }
        std::vector<std::string> want = step.messages;
        if (step.ends == Ends::KernelStarts) {
            EXPECT_TRUE(o.seen.started);
            EXPECT_EQ(o.status, kernel_status);
            want.push_back("Error starting kernel image: End of media");
        } else {
            EXPECT_FALSE(o.seen.started);
            EXPECT_EQ(o.status, point->status);
        }
        if (!step.messages_lost)
            EXPECT_TRUE(messages_match(o.messages, want, point->status)) << testing::PrintToString(o.messages);
        if (step.not_announced) {
            auto now = announced(fw);
            EXPECT_EQ(std::count(now.begin(), now.end(), utf8(step.not_announced)), 0) << "a failed measurement announced";
        }
        EXPECT_EQ(take_down_provider(fw), step.provider_stays) << "initrd provider";
    };
    auto points = fake_firmware::sweep_failures(setup, flow);
    EXPECT_GT(points.size(), 250u);
}

// Allocations refused from each size the run asks for on: the first refusal the stub
// cannot do without halts; above the largest of those the kernel image still starts.
TEST(StubRunSweep, AllocationLimits)
{
    WholeBoot boot;
    auto setup = [&](FakeFirmware& fw) { boot.setup(fw); };
    struct Limit {
        uint64_t up_to;  // limits up to this many bytes
        Ends ends;
        const char* message;
    };
    // The largest pool buffer the stub needs is a file-information record (592 bytes);
    // the joined initrd's page is needed below 4 GiB, anywhere, or through the allocator.
    const Limit limits[] = {
        {592, Ends::Halts, xmalloc_halt},
        {4096, Ends::Halts, xmalloc_pages_halt},
        {UINT64_MAX, Ends::KernelStarts, nullptr},
    };
    auto flow = [&](FakeFirmware& fw, const SweepPoint* point) {
        if (!point) {
            run_whole_boot(fw);
            return;
        }
        const Limit* limit = limits;
        while (point->refuse_from > limit->up_to)
            limit++;
        if (limit->ends == Ends::Halts) {
            expect_halt(fw, limit->message);
            // The limit holds here as in the child.
            void* p = nullptr;
            EXPECT_EQ(fw.boot_services()->AllocatePool(EfiLoaderData, point->refuse_from, &p), EFI_OUT_OF_RESOURCES);
            return;
        }
        Outcome o{};
        if (halts_in(fw, [&] { o = run_whole_boot(fw); })) {
            ADD_FAILURE() << "halted: " << fw.con_out().text();
            return;
        }
        EXPECT_TRUE(o.seen.started);
        EXPECT_EQ(o.status, kernel_status);
        EXPECT_EQ(o.messages, std::vector<std::string>{"Error starting kernel image: End of media"});
    };
    auto points = fake_firmware::sweep_allocation_limits(setup, flow);
    EXPECT_GT(points.size(), 40u);
}

}  // namespace
