// LoadImage, StartImage, Exit and UnloadImage, with the security protocols.

#include <gtest/gtest.h>

#include <string.h>

#include "efi/guids.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/fixture.h"
#include "fake_firmware/images.h"
#include "fake_firmware/text.h"
#include "pe_builder.h"

namespace fake_firmware {
namespace {

using fake_firmware_test::bytes_of;
using fake_firmware_test::make_pe;

// Takes PE images through their life in the fake firmware: load, security verdict, start, exit and
// unload. Images come from a small PE builder and their code is not executed; a test can register
// a callback that stands in for the entry point and is found by marker bytes in the image.
// Ownership is the thread through the tests: a started application is unloaded when it returns,
// while an image that was refused a start or not started has to be unloaded by the caller.
std::vector<uint8_t> kernel_image() {
    return make_pe({{".text", bytes_of("KERNEL-MARKER-1")}, {".data", std::vector<uint8_t>(5000, 0x33)}});
}

// Stands in for a hook on Security2 that approves without calling the protocol it replaced, so
// neither the verdict nor the call log of the fake sees the request.
EFI_STATUS EFIAPI allow_everything(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN,
                                   BOOLEAN) {
    return EFI_SUCCESS;
}

class Images : public FakeFirmwareTest {};

TEST_F(Images, MalformedImagesAreRefused) {
    auto good = kernel_image();
    // Patches a copy in place, so the length stays the same and each case differs from the good
    // image in just these bytes. The offset and the bytes have to lie inside the image, as nothing
    // checks that here.
    auto corrupt = [&](size_t offset, std::vector<uint8_t> bytes) {
        auto pe = good;
        memcpy(pe.data() + offset, bytes.data(), bytes.size());
        return pe;
    };
    // The PE signature sits at 0x40 and takes 4 bytes, the COFF header takes 20 more, and the
    // optional header is 0xF0 long. The section table therefore starts at 0x148, beyond the 0x100
    // bytes that the truncated case keeps.
    const size_t coff = 0x44, opt = 0x58, sections = opt + 0xF0;
    // Patched numbers are little-endian: the section data offset becomes 0x100000, far past a file
    // of a few KiB, and SizeOfImage becomes 0x40000000, or 1 GiB. That last image is refused for
    // lack of memory, not for its format.
    struct Case { const char* what; std::vector<uint8_t> file; EFI_STATUS want; } cases[] = {
        {"no MZ", corrupt(0, {'X', 'Z'}), EFI_LOAD_ERROR},
        {"e_lfanew past the end", corrupt(0x3C, {0xFF, 0xFF, 0xFF, 0x7F}), EFI_LOAD_ERROR},
        {"no PE signature", corrupt(0x40, {'P', 'X'}), EFI_LOAD_ERROR},
        {"no sections", corrupt(coff + 2, {0, 0}), EFI_LOAD_ERROR},
        {"bad magic", corrupt(opt, {0x0B, 0x03}), EFI_LOAD_ERROR},
        {"absurd section count", corrupt(coff + 2, {0xFF, 0xFF}), EFI_LOAD_ERROR},
        {"section data past the end", corrupt(sections + 20, {0x00, 0x00, 0x10, 0x00}), EFI_LOAD_ERROR},
        {"section beyond SizeOfImage", corrupt(sections + 12, {0x00, 0x00, 0x00, 0x10}), EFI_LOAD_ERROR},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 0x100), EFI_LOAD_ERROR},
        {"not an EFI subsystem", make_pe({{".text", {1}}}, 0x8664, 3), EFI_UNSUPPORTED},
        {"SizeOfImage beyond the free memory", corrupt(opt + 56, {0x00, 0x00, 0x00, 0x40}), EFI_OUT_OF_RESOURCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts out non-null, so the check below proves that a failed load clears the handle.
        EFI_HANDLE h = reinterpret_cast<EFI_HANDLE>(1);
        EXPECT_EQ(boot_services()->LoadImage(0, image_handle(), nullptr, c.file.data(), c.file.size(), &h), c.want);
        EXPECT_EQ(h, nullptr);
    }
    EFI_HANDLE h = nullptr;
    // The image is good here; the missing parent handle is what gets refused.
    EXPECT_EQ(boot_services()->LoadImage(0, nullptr, nullptr, good.data(), good.size(), &h), EFI_INVALID_PARAMETER);
}

TEST_F(Images, StartImageRunsTheCallbackAndExitReturnsControlToIt) {
    auto file = kernel_image();
    DevicePath payload = DevicePath().vendor_media(PAYLOAD_MEDIA_GUID);
    static bool after_exit = false;
    EFI_LOADED_IMAGE_PROTOCOL* seen = nullptr;
    // The callback is chosen by the marker in the .text section. Exit leaves it without returning,
    // so the status StartImage reports is the one given to Exit, not the EFI_SUCCESS at the end.
    fw().images().on_start(ImageMatch::marker("KERNEL-MARKER-1"), [&](EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
        st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&seen));
        st->BootServices->Exit(image, EFI_LOAD_ERROR, 0, nullptr);
        after_exit = true;  // never reached
        return EFI_SUCCESS;
    });
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(boot_services()->LoadImage(0, image_handle(), payload.get(), file.data(), file.size(), &h), EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
    ASSERT_EQ(boot_services()->HandleProtocol(h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&li)),
              EFI_SUCCESS);
    EXPECT_EQ(li->ParentHandle, image_handle());
    // The path names no device in this firmware, so there is no device handle and FilePath keeps
    // the whole path.
    EXPECT_EQ(li->DeviceHandle, nullptr);
    EXPECT_EQ(device_path_text(li->FilePath), payload.text());
    // Sections are laid out by virtual address: .text at 0x1000 and .data at 0x2000. The 5000
    // bytes of .data need two pages, which brings the image to 0x4000.
    EXPECT_EQ(memcmp(static_cast<uint8_t*>(li->ImageBase) + 0x1000, "KERNEL-MARKER-1", 15), 0);
    EXPECT_EQ(static_cast<uint8_t*>(li->ImageBase)[0x2000], 0x33);
    EXPECT_EQ(li->ImageSize, 0x4000u);
    std::u16string options = u"console=ttyS0";
    li->LoadOptions = options.data();
    // The size is in bytes and includes the terminator: 13 characters and one more, times 2, is
    // 28. LoadOptions points into the string, which has to stay alive until the image has run.
    li->LoadOptionsSize = static_cast<UINT32>((options.size() + 1) * 2);

    EXPECT_EQ(boot_services()->StartImage(h, nullptr, nullptr), EFI_LOAD_ERROR);
    // Compares the pointers alone. The image is already unloaded at this point, so neither may be
    // followed.
    EXPECT_EQ(seen, li);
    EXPECT_FALSE(after_exit);
    // An application is unloaded once it returns; its handle is gone.
    EXPECT_EQ(boot_services()->UnloadImage(h), EFI_INVALID_PARAMETER);
    // The record of an image outlives its handle, so a test can still ask how it ended.
    ASSERT_EQ(fw().images().loaded().size(), 1u);
    EXPECT_TRUE(fw().images().loaded()[0]->exited);
}

TEST_F(Images, TheRunningImageCanExitToo) {
    int reached = 0;
    // run() makes the test body count as the running image, which is what allows Exit here. Exit
    // jumps out of the body, so the second increment is skipped and its status becomes the result
    // of run().
    EFI_STATUS status = fw().images().run(image_handle(), [&] {
        reached++;
        boot_services()->Exit(image_handle(), EFI_UNSUPPORTED, 0, nullptr);
        reached++;
        return EFI_SUCCESS;
    });
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(boot_services()->Exit(image_handle(), EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);  // not running
}

TEST_F(Images, SecurityProtocolsDecideWhatLoadsAndStarts) {
    auto file = kernel_image();
    DevicePath path = DevicePath().vendor_media(PAYLOAD_MEDIA_GUID);
    EFI_STATUS verdict = EFI_SUCCESS;
    // The verdict is captured by reference, so each case below changes the answer without
    // installing the protocols again.
    fw().images().install_security([&](const SecurityCall&) { return verdict; });
    // A security violation still yields a handle, but one that cannot be started. Access denied
    // yields none, so the start column of that row is not used.
    struct Case { EFI_STATUS verdict; EFI_STATUS load; bool handle; EFI_STATUS start; } cases[] = {
        {EFI_SUCCESS, EFI_SUCCESS, true, EFI_SUCCESS},
        {EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, true, EFI_SECURITY_VIOLATION},
        {EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, false, EFI_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(status_name(c.verdict));
        verdict = c.verdict;
        EFI_HANDLE h = nullptr;
        EXPECT_EQ(boot_services()->LoadImage(0, image_handle(), path.get(), file.data(), file.size(), &h), c.load);
        EXPECT_EQ(h != nullptr, c.handle);
        if (!h)
            continue;
        EXPECT_EQ(boot_services()->StartImage(h, nullptr, nullptr), c.start);
        // A successful start has already unloaded the image. After a refused one the handle is
        // still valid and the test has to release it.
        if (c.start != EFI_SUCCESS)
            EXPECT_EQ(boot_services()->UnloadImage(h), EFI_SUCCESS);
    }
    // Security2 saw the buffer and the device path; its verdict came first.
    const auto& calls = fw().images().security_calls();
    // The first load alone leaves two records, Security2 at index 0 and then Security at index 1;
    // the other cases add the rest.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_TRUE(calls[0].security2);
    EXPECT_EQ(calls[0].size, file.size());
    EXPECT_EQ(calls[0].device_path, path.bytes());
    EXPECT_FALSE(calls[1].security2);

    // The code under test may hook the protocol: the loader calls whatever is installed.
    auto* sec2 = fw().images().security2_protocol();
    // Kept so that the hook can be taken out again once the load has been checked.
    auto original = sec2->FileAuthentication;
    sec2->FileAuthentication = allow_everything;
    // The loop ended with EFI_ACCESS_DENIED in here, which would still reach the Security check
    // that the hook does not replace.
    verdict = EFI_SUCCESS;
    size_t before = fw().images().security_calls().size();
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(boot_services()->LoadImage(0, image_handle(), path.get(), file.data(), file.size(), &h), EFI_SUCCESS);
    EXPECT_EQ(fw().images().security_calls().size(), before + 1);  // only Security's state check
    sec2->FileAuthentication = original;
    EXPECT_EQ(boot_services()->UnloadImage(h), EFI_SUCCESS);
}

TEST_F(Images, LoadingFromAFileSystemAndTheImageLeftBehind) {
    DevicePath part = DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, EFI_GUID{5});
    auto& fs = fw().module<FileSystems>().create(part);
    fs.add_file(u"\\loader\\addons\\a.addon.efi", make_pe({{".cmdline", bytes_of("quiet")}}));
    // Copies the partition path and appends the file node, so part can be used again for the
    // missing file below.
    DevicePath file = DevicePath(part).file(u"\\loader\\addons\\a.addon.efi");
    EFI_HANDLE h = nullptr;
    // With no source buffer, the loader has to find the file system from the path and read the
    // file itself.
    ASSERT_EQ(boot_services()->LoadImage(0, image_handle(), file.get(), nullptr, 0, &h), EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
    ASSERT_EQ(boot_services()->HandleProtocol(h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&li)),
              EFI_SUCCESS);
    EXPECT_EQ(li->DeviceHandle, fs.handle());
    // The path is split at the device: the partition became DeviceHandle, and just the file part
    // is left here.
    EXPECT_EQ(device_path_text(li->FilePath), "\\loader\\addons\\a.addon.efi");
    EXPECT_EQ(memcmp(static_cast<uint8_t*>(li->ImageBase) + 0x1000, "quiet", 5), 0);
    // Asked for while the image is loaded but not started. Unloading it next removes the finding
    // and makes the handle invalid.
    Findings f = fw().findings();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].kind, FindingKind::LoadedImage);
    EXPECT_EQ(boot_services()->UnloadImage(h), EFI_SUCCESS);
    EXPECT_EQ(boot_services()->UnloadImage(h), EFI_INVALID_PARAMETER);

    DevicePath missing = DevicePath(part).file(u"\\nope.efi");
    EXPECT_EQ(boot_services()->LoadImage(0, image_handle(), missing.get(), nullptr, 0, &h), EFI_NOT_FOUND);
}

TEST_F(Images, ForeignMachinesLoadButDoNotStart) {
    // 0x014C is the PE machine number for 32-bit x86. The format is sound, so the load succeeds
    // and the mismatch is reported at the start.
    auto file = make_pe({{".text", {1}}}, 0x014C);
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(boot_services()->LoadImage(0, image_handle(), nullptr, file.data(), file.size(), &h), EFI_SUCCESS);
    EXPECT_EQ(boot_services()->StartImage(h, nullptr, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(boot_services()->UnloadImage(h), EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_firmware
