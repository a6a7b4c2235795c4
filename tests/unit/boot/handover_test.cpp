// Starting the kernel image: what it is given (load options, the LoadFile2 initrd), what
// is left afterwards, the failures on the way, the ".compat" entry, and the LoadFile2
// provider's contract.

#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include <functional>
#include <string>
#include <vector>

#include "boot/kernel-handover.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "efi/protocols/loaded_image.h"
#include "fake_firmware/images.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::ImageMatch;
using test_pe::bytes;

// What the kernel image saw while it ran.
struct Seen {
    // Stays false when the image was not started, which is how the failure tests tell that a
    // status came from before or instead of the kernel.
    bool started = false;
    // Kept to compare addresses with the caller's buffer; the text itself is copied into `options`
    // while the image runs.
    const void* load_options = nullptr;
    uint32_t load_options_size = 0;
    std::u16string options;
    bool provider = false;
    std::vector<uint8_t> initrd;
    // The number of pauses made up to the start, so index stalls_before - 1 is the last pause
    // before the kernel ran.
    size_t stalls_before = 0;
};

// Reads the initrd the way the kernel's EFI stub does: find the provider on the initrd
// device path, ask for the size, then for the bytes.
bool fetch_initrd(std::vector<uint8_t>* out)
{
    // LocateDevicePath moves this pointer on to the part of the path it did not match. It
    // therefore gets a local variable, and the LoadFile calls below pass the full path again.
    const EFI_DEVICE_PATH_PROTOCOL* dp = &initrd_device_path.vendor.Header;
    EFI_HANDLE handle;
    if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &handle) != EFI_SUCCESS)
        return false;
    EFI_LOAD_FILE2_PROTOCOL* lf;
    if (BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&lf)) != EFI_SUCCESS)
        return false;
    UINTN size = 0;
    // A null buffer with size 0 is the size query. The provider must refuse it with
    // EFI_BUFFER_TOO_SMALL and store the needed size; a success here would mean it had nothing to
    // report.
    if (lf->LoadFile(lf, &initrd_device_path.vendor.Header, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return false;
    out->resize(size);
    // Success alone is not enough: the size reported with the bytes must equal the one promised by
    // the query.
    return lf->LoadFile(lf, &initrd_device_path.vendor.Header, false, &size, out->data()) == EFI_SUCCESS &&
           size == out->size();
}

// Runs ovlan_exec against the fake firmware, with a start handler playing the kernel. Tests look
// at two moments: what the handler recorded while the image ran, and what is left of the provider
// and the images once exec has returned.
class Handover : public StubTest {
protected:
    // Runs ovlan_exec with a kernel whose start records what it saw and returns `status`.
    EFI_STATUS exec(const std::vector<uint8_t>& kernel, const char16_t* cmdline, std::vector<uint8_t> initrd,
                    EFI_STATUS status, Seen* seen)
    {
        // Registered before ovlan_exec, which starts the image before it returns. The handler
        // writes through `seen`, so the caller's object must outlive the start.
        fw().images().on_start(ImageMatch::any(), [this, seen, status](EFI_HANDLE image, EFI_SYSTEM_TABLE*) {
            seen->started = true;
            seen->stalls_before = fw().events().stalls().size();
            EFI_LOADED_IMAGE_PROTOCOL* li;
            EXPECT_EQ(BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&li)),
                      EFI_SUCCESS);
            seen->load_options = li->LoadOptions;
            seen->load_options_size = li->LoadOptionsSize;
            // Load options are counted in bytes, hence the division by 2. The count includes the
            // NUL, so `options` ends with one too.
            if (li->LoadOptions)
                seen->options.assign(static_cast<const char16_t*>(li->LoadOptions), li->LoadOptionsSize / 2);
            seen->provider = fetch_initrd(&seen->initrd);
            return status;
        });
        // iovec has no const form; the cast is only there to fill it in from a const vector.
        iovec k{const_cast<uint8_t*>(kernel.data()), kernel.size()};
        // Moved into the fixture so that the bytes outlive the call: the provider serves them from
        // this memory while the kernel runs.
        initrd_bytes_ = std::move(initrd);
        // No initrd is passed as a null base with length 0, since data() of an empty vector need
        // not be null.
        iovec i{initrd_bytes_.empty() ? nullptr : initrd_bytes_.data(), initrd_bytes_.size()};
        return ovlan_exec(image_handle(), cmdline, k, i);
    }

    // Called after exec to show that the provider was removed again: one left behind would refer
    // to an initrd whose memory the caller may free.
    bool provider_present()
    {
        const EFI_DEVICE_PATH_PROTOCOL* dp = &initrd_device_path.vendor.Header;
        EFI_HANDLE handle;
        return BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &handle) == EFI_SUCCESS;
    }

    // Also true when no image was loaded at all, so it holds for failures before LoadImage as well
    // as after it.
    bool all_images_unloaded()
    {
        for (const auto& r : fw().images().loaded())
            if (!r->unloaded)
                return false;
        return true;
    }

    std::vector<uint8_t> initrd_bytes_;
};

std::vector<uint8_t> x64_kernel()
{
    return test_pe::build({{".text", std::vector<uint8_t>(64, 0xCC)}, {".data", bytes("kernel data")}});
}

TEST_F(Handover, NativeWayHandsOverCommandLineAndInitrd)
{
    const char16_t* cmdline = u"console=ttyS0 quiet";
    // The count is set by hand in place of real messages, so the pause can be expected without
    // logging anything.
    log_error_count = 2;  // two messages before the hand-over: one pause of 5 s before starting
    Seen seen;
    EFI_STATUS err = exec(x64_kernel(), cmdline, bytes("initrd bytes"), EFI_ABORTED, &seen);

    // The kernel's own status reaches the caller unchanged.
    EXPECT_EQ(err, EFI_ABORTED);
    ASSERT_TRUE(seen.started);
    EXPECT_EQ(seen.load_options, cmdline);  // the caller's buffer itself
    // 19 characters and the NUL, two bytes each: 40 bytes.
    EXPECT_EQ(seen.load_options_size, 2u * (19 + 1));
    EXPECT_EQ(seen.options, std::u16string(u"console=ttyS0 quiet", 20));
    EXPECT_TRUE(seen.provider);
    EXPECT_EQ(seen.initrd, bytes("initrd bytes"));
    ASSERT_GE(seen.stalls_before, 1u);
    // Stall takes microseconds, so 5000000 is the 5 s pause. Checking the last entry before the
    // start shows that the wait came before the kernel ran, not after it returned.
    EXPECT_EQ(fw().events().stalls()[seen.stalls_before - 1], 5000000u);

    EXPECT_NE(console().find("kernel-handover.cpp:"), std::string::npos);
    EXPECT_NE(console().find("@load_and_start: Error starting kernel image: Aborted\r\n"), std::string::npos);
    // Both the provider and the image are cleaned up although the kernel returned an error.
    EXPECT_FALSE(provider_present());
    EXPECT_TRUE(all_images_unloaded());
}

TEST_F(Handover, NoCommandLineAndNoInitrd)
{
    Seen seen;
    // A null command line leaves the load options unset, and an empty initrd registers no
    // provider, so the kernel's look-up finds none.
    EXPECT_EQ(exec(x64_kernel(), nullptr, {}, EFI_SUCCESS, &seen), EFI_SUCCESS);
    EXPECT_TRUE(seen.started);
    EXPECT_EQ(seen.load_options, nullptr);
    EXPECT_EQ(seen.load_options_size, 0u);
    EXPECT_FALSE(seen.provider);
    EXPECT_EQ(fw().calls().count("LocateDevicePath"), 1u);  // only the kernel's own look-up
    // Even a kernel that returns success was not supposed to return.
    EXPECT_NE(console().find("Error starting kernel image: Success"), std::string::npos);
}

TEST_F(Handover, FailuresBeforeTheStart)
{
    // `setup` prepares the fake before exec and may be empty; `message` is looked for anywhere in
    // the console text.
    struct Case {
        const char* what;
        std::function<void(fake_firmware::FakeFirmware&)> setup;
        std::vector<uint8_t> kernel;
        EFI_STATUS status;
        const char* message;
    };
    auto junk = std::vector<uint8_t>(4096, 0x5A);
    auto kernel = x64_kernel();
    // Ends 20 bytes into the 40-byte header of the first section: the headers before it are whole,
    // but the section table runs past the buffer.
    auto truncated = std::vector<uint8_t>(kernel.begin(), kernel.begin() + test_pe::section_table_offset(kernel) + 20);
    // Static so that the captureless lambda below can take its address. It only has to exist on
    // the initrd path; none of its functions is called.
    static EFI_LOAD_FILE2_PROTOCOL other_provider{};
    // The rows follow the order of the steps: checking the image, loading it, reaching its
    // loaded-image protocol, registering the initrd. Call number 1 in a fail() means the first
    // such call in the row, which holds because each row starts on a new fake. From the third step
    // on an image has been loaded, so these rows also need it unloaded.
    Case cases[] = {
        {"not a PE image", {}, junk, EFI_LOAD_ERROR, "Bad kernel image: Load error"},
        {"truncated image", {}, truncated, EFI_LOAD_ERROR, "Bad kernel image: Load error"},
        {"i386 image", {}, test_pe::build({{".text", {1}}}, {.machine = 0x014C}), EFI_LOAD_ERROR,
         "Bad kernel image: Load error"},
        {"LoadImage refuses",
         [](fake_firmware::FakeFirmware& fw) { fw.calls().fail("LoadImage", 1, EFI_SECURITY_VIOLATION); }, kernel,
         EFI_SECURITY_VIOLATION, "Error loading kernel image: Security violation"},
        {"no loaded-image protocol on the kernel",
         [](fake_firmware::FakeFirmware& fw) { fw.calls().fail("HandleProtocol", 1, EFI_UNSUPPORTED); }, kernel,
         EFI_UNSUPPORTED, "Error getting kernel loaded image protocol: Unsupported"},
        {"another initrd provider exists",
         [](fake_firmware::FakeFirmware& fw) {
             // Puts a provider on the device path the stub would use, so its own registration must
             // give way with EFI_ALREADY_STARTED.
             EFI_HANDLE h = fw.protocols().add_device_path(
                 nullptr, fake_firmware::DevicePath().vendor_media(OVLAN_EFI_INITRD_MEDIA_GUID));
             fw.protocols().add(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &other_provider);
         },
         kernel, EFI_ALREADY_STARTED, "Error registering initrd: Already started"},
        {"installing the provider fails",
         [](fake_firmware::FakeFirmware& fw) {
             fw.calls().fail("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
         },
         kernel, EFI_OUT_OF_RESOURCES, "Error registering initrd: Out of resources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a fresh fake.
        TearDown();
        SetUp();
        // An empty std::function would throw if called; rows that need no preparation leave it
        // empty.
        if (c.setup)
            c.setup(fw());
        Seen seen;
        EXPECT_EQ(exec(c.kernel, u"quiet", bytes("initrd"), EFI_SUCCESS, &seen), c.status);
        EXPECT_FALSE(seen.started);
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
        EXPECT_TRUE(all_images_unloaded());
        // EFI_LOAD_ERROR comes from the stub's own look at the image, before the firmware is asked
        // to load anything.
        if (c.status == EFI_LOAD_ERROR)
            EXPECT_EQ(fw().calls().count("LoadImage"), 0u);
        // The existing provider is found by a look-up first; relying on the install call to fail
        // would leave a count of 1 here.
        if (c.status == EFI_ALREADY_STARTED)
            EXPECT_EQ(fw().calls().count("InstallMultipleProtocolInterfaces"), 0u);
    }
}

// x86-64 code for a ".compat" entry (Microsoft convention: image handle in RCX, system
// table in RDX, status in RAX).
const std::vector<uint8_t> RETURN_IMAGE_HANDLE = {0x48, 0x89, 0xC8, 0xC3};   // mov rax, rcx; ret
// Each code fragment returns one of its arguments as the status, so the result of exec tells
// whether that argument arrived in the right register.
const std::vector<uint8_t> RETURN_SYSTEM_TABLE = {0x48, 0x89, 0xD0, 0xC3};   // mov rax, rdx; ret

// Builds an image for machine 0, which the fake does not start by default, with a ".compat" record
// naming x86-64 code inside it. An `entry_override` of 0 means the normal entry, so 0 itself
// cannot be tested as an address.
std::vector<uint8_t> compat_kernel(const std::vector<uint8_t>& code, uint32_t entry_override = 0)
{
    // The entry is the start of .text, at the first section's address.
    std::vector<uint8_t> compat(8, 0);
    // One record of eight bytes: the value 1, its length 8, then the machine as 16 bits and the
    // entry address, relative to the image base, as 32 bits.
    compat[0] = 1;
    compat[1] = 8;
    test_pe::put<uint16_t>(compat, 2, 0x8664);
    test_pe::put<uint32_t>(compat, 4, entry_override ? entry_override : 0x1000);
    return test_pe::build({{".text", code}, {".compat", compat}}, {.machine = 0});
}

TEST_F(Handover, CompatEntryRunsWhenTheFirmwareCannotStartTheImage)
{
    // The fake places loaded images in its RAM, which the entry's code must be able to run from.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(fw().memory().base()), size_t{1} << 30,
                       PROT_READ | PROT_WRITE | PROT_EXEC),
              0);

    Seen seen;
    EFI_STATUS err = exec(compat_kernel(RETURN_IMAGE_HANDLE), u"quiet", bytes("initrd"), EFI_SUCCESS, &seen);
    EXPECT_FALSE(seen.started);  // StartImage said EFI_UNSUPPORTED
    ASSERT_EQ(fw().images().loaded().size(), 1u);
    // The entry returned its first argument, so the status seen here is the handle of the loaded
    // image, which shows that the stub passed the kernel's handle and not its own.
    EXPECT_EQ(err, reinterpret_cast<EFI_STATUS>(fw().images().loaded()[0]->handle));
    EXPECT_TRUE(all_images_unloaded());
    EXPECT_FALSE(provider_present());

    err = exec(compat_kernel(RETURN_SYSTEM_TABLE), nullptr, {}, EFI_SUCCESS, &seen);
    // The second fragment returns its second argument, so this shows that the system table was
    // passed on.
    EXPECT_EQ(err, reinterpret_cast<EFI_STATUS>(ST));

    // An entry outside the loaded image is not entered.
    err = exec(compat_kernel(RETURN_IMAGE_HANDLE, 0x7FFFFFF0), nullptr, {}, EFI_SUCCESS, &seen);
    // 0x7FFFFFF0 lies far beyond this small image. The entry is skipped and the status that
    // StartImage gave before stands.
    EXPECT_EQ(err, EFI_UNSUPPORTED);
    EXPECT_NE(console().find("Error starting kernel image: Unsupported"), std::string::npos);
}

TEST_F(Handover, CompatEntryOnlyForAnImageTheFirmwareDidNotStart)
{
    // Firmware that can start machine-0 images runs the kernel image itself: its status
    // stands, and the ".compat" entry is not entered. Not even on EFI_UNSUPPORTED from the
    // image that ran: the firmware has unloaded that application, so there is nothing
    // left at ImageBase + entry.
    struct Case {
        EFI_STATUS start_status;
    } cases[] = {{EFI_ABORTED}, {EFI_SUCCESS}, {EFI_UNSUPPORTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start_status);
        TearDown();
        SetUp();
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(fw().memory().base()), size_t{1} << 30,
                           PROT_READ | PROT_WRITE | PROT_EXEC),
                  0);
        // Adds machine 0 to what the fake can start, so StartImage runs the same image that it
        // refused in the test above.
        fw().images().set_startable_machines({0x8664, 0});
        Seen seen;
        EFI_STATUS err = exec(compat_kernel(RETURN_IMAGE_HANDLE), nullptr, {}, c.start_status, &seen);
        EXPECT_TRUE(seen.started);
        ASSERT_EQ(fw().images().loaded().size(), 1u);
        // The ".compat" code would return the image handle, so getting the start status back shows
        // that this code did not run.
        EXPECT_EQ(err, c.start_status);
        EXPECT_TRUE(all_images_unloaded());
    }
}

TEST_F(Handover, NativeImageThatReturnsUnsupportedIsNotEnteredAgain)
{
    Seen seen;
    // This image was started and chose EFI_UNSUPPORTED itself, so the status is the kernel's
    // answer and goes back to the caller as it is.
    EXPECT_EQ(exec(x64_kernel(), nullptr, {}, EFI_UNSUPPORTED, &seen), EFI_UNSUPPORTED);
    EXPECT_TRUE(seen.started);
}

TEST_F(Handover, LoadFile2Contract)
{
    std::vector<uint8_t> data = bytes("0123456789");
    // The firmware passes back only the address of `load_file` as This, so the provider has to
    // reach the address and length of the bytes from there.
    initrd_loader loader = {{initrd_load_file}, reinterpret_cast<uintptr_t>(data.data()), data.size()};
    initrd_loader empty = {{initrd_load_file}, 0, 0};
    const EFI_DEVICE_PATH_PROTOCOL* path = &initrd_device_path.vendor.Header;

    // `size_in` and `size_out` are the size before and after the call: refusals for other reasons
    // must leave it alone, while a short buffer and a success both set it to 10. Rows with two
    // faults at once fix the order of the checks: a null This comes before the boot policy, and
    // the boot policy before an empty record.
    struct Case {
        const char* what;
        initrd_loader* loader;
        const EFI_DEVICE_PATH_PROTOCOL* path;
        bool size_pointer;
        BOOLEAN boot_policy;
        UINTN size_in;
        bool buffer;
        EFI_STATUS status;
        UINTN size_out;
        bool copied;
    } cases[] = {
        {"no file path", &loader, nullptr, true, false, 64, true, EFI_INVALID_PARAMETER, 64, false},
        {"no size pointer", &loader, path, false, false, 0, true, EFI_INVALID_PARAMETER, 0, false},
        {"no This", nullptr, path, true, false, 64, true, EFI_INVALID_PARAMETER, 64, false},
        {"no This is checked before the boot policy", nullptr, path, true, true, 64, true, EFI_INVALID_PARAMETER, 64,
         false},
        {"boot policy", &loader, path, true, true, 64, true, EFI_UNSUPPORTED, 64, false},
        {"boot policy is checked before the record", &empty, path, true, true, 0, false, EFI_UNSUPPORTED, 0, false},
        {"nothing to serve", &empty, path, true, false, 64, true, EFI_NOT_FOUND, 64, false},
        {"nothing to serve, even to a size query", &empty, path, true, false, 0, false, EFI_NOT_FOUND, 0, false},
        {"size query", &loader, path, true, false, 0, false, EFI_BUFFER_TOO_SMALL, 10, false},
        {"buffer one byte short", &loader, path, true, false, 9, true, EFI_BUFFER_TOO_SMALL, 10, false},
        {"exact buffer", &loader, path, true, false, 10, true, EFI_SUCCESS, 10, true},
        {"larger buffer", &loader, path, true, false, 64, true, EFI_SUCCESS, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer has 64 bytes whatever size a row claims, so a copy made in spite of a claimed
        // size of 9 lands in it and is detected by the comparison below.
        std::vector<uint8_t> buffer(64, 0xEE);
        UINTN size = c.size_in;
        // The null loader is handled apart, because taking a member's address through a null
        // pointer is undefined.
        EFI_STATUS err = initrd_load_file(c.loader ? &c.loader->load_file : nullptr, c.path, c.boot_policy,
                                          c.size_pointer ? &size : nullptr, c.buffer ? buffer.data() : nullptr);
        EXPECT_EQ(err, c.status);
        if (c.size_pointer)
            EXPECT_EQ(size, c.size_out);
        EXPECT_EQ(memcmp(buffer.data(), data.data(), data.size()) == 0, c.copied);
        // Byte 10 is the first one after the ten of data. It must keep its filler even when the
        // caller offered 64 bytes.
        if (c.copied)
            EXPECT_EQ(buffer[10], 0xEE);
    }
}

TEST_F(Handover, PayloadValidatorAcceptsOnlyItsOwnDevicePathAndBuffer)
{
    std::vector<uint8_t> kernel = bytes("kernel");
    vendor_media_device_path ours = make_vendor_media_device_path(PAYLOAD_MEDIA_GUID);
    // Equal in content but at another address, to show that the validator compares the device path
    // by pointer and not by its bytes.
    vendor_media_device_path same_bytes = ours;
    payload_check check = {kernel.data(), kernel.size(), &ours.vendor.Header};

    // With no buffer given, the matching device path is enough. Once a buffer is passed, its
    // address and size must match the record as well.
    EXPECT_TRUE(validate_payload(&check, &ours.vendor.Header, nullptr, 0));
    EXPECT_TRUE(validate_payload(&check, &ours.vendor.Header, kernel.data(), kernel.size()));
    EXPECT_FALSE(validate_payload(&check, &same_bytes.vendor.Header, kernel.data(), kernel.size()));
    EXPECT_FALSE(validate_payload(&check, &ours.vendor.Header, kernel.data(), kernel.size() - 1));
    std::vector<uint8_t> copy = kernel;
    // The copy holds the same bytes at another address and is still refused: acceptance is tied to
    // the one buffer in the record, not to what it contains.
    EXPECT_FALSE(validate_payload(&check, &ours.vendor.Header, copy.data(), copy.size()));
}

}  // namespace
