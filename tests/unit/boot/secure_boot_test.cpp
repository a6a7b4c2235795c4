// Secure Boot: the state query, the override of the firmware's file-authentication hooks
// for every combination of the two protocols, the kernel image loaded through it, and
// the shim validator's paths.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/efivars.h"
#include "boot/kernel-handover.h"
#include "boot/secure-boot.h"
#include "efi/guids.h"
#include "efi/protocols/shim_lock.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/images.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::DevicePath;
using fake_firmware::ImageMatch;
using fake_firmware::SecurityCall;

using SecureBoot = StubTest;

// Each case sets the variable from scratch and compares one query. The rule the table pins down is
// that only the first byte counts and any non-zero value means enabled, so {2} is true and {0, 1}
// is false. An absent, empty or unreadable variable counts as disabled.
TEST_F(SecureBoot, StateFromTheVariable)
{
    struct Case {
        const char* what;
        std::optional<std::vector<uint8_t>> value;
        bool fail_read;
        bool want;
    } cases[] = {
        {"absent", std::nullopt, false, false},
        {"empty", std::vector<uint8_t>{}, false, false},
        {"0", std::vector<uint8_t>{0}, false, false},
        {"1", std::vector<uint8_t>{1}, false, true},
        {"2", std::vector<uint8_t>{2}, false, true},
        {"first byte 0 of two", std::vector<uint8_t>{0, 1}, false, false},
        {"1, but the read fails", std::vector<uint8_t>{1}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the "absent" case would depend on what the fixture had set, and a value
        // could carry over from the case before.
        fw().variables().remove(u"SecureBoot", EFI_GLOBAL_VARIABLE);
        if (c.value)
            fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_ACCESS_VOLATILE, *c.value);
        // The count is of calls made so far, so adding 2 picks the second GetVariable call of the
        // query and lets the first succeed. The value is 1 here, so a result of false can only
        // come from the failed read.
        if (c.fail_read)
            fw().calls().fail("GetVariable", fw().calls().count("GetVariable") + 2, EFI_DEVICE_ERROR);
        EXPECT_EQ(secure_boot_is_enabled(), c.want);
    }
    // Read afresh at every call.
    fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_ACCESS_VOLATILE, {1});
    EXPECT_TRUE(secure_boot_is_enabled());
    fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_ACCESS_VOLATILE, {0});
    EXPECT_FALSE(secure_boot_is_enabled());
}

// The pointers are kept as they were passed and nothing is copied. Tests may compare them or check
// them for null, but should not read through buffer once the load has returned.
struct ValidatorCall {
    const void* ctx;
    const EFI_DEVICE_PATH_PROTOCOL* path;
    const void* buffer;
    size_t size;
};
std::vector<ValidatorCall> validator_calls;
bool validator_verdict = false;

// A plain function has no captures, so the calls it sees and the verdict it gives go through the
// two globals above.
bool test_validator(const void* ctx, const EFI_DEVICE_PATH_PROTOCOL* path, const void* buffer, size_t size)
{
    validator_calls.push_back({ctx, path, buffer, size});
    return validator_verdict;
}

class Override : public StubTest {
protected:
    // The recorder globals outlive a fixture, so they are reset here. The default verdict is
    // refusal, so a test must ask for acceptance explicitly.
    void SetUp() override
    {
        StubTest::SetUp();
        validator_calls.clear();
        validator_verdict = false;
    }
    // The firmware refuses every image it is asked about.
    void firmware_refuses_all(bool security, bool security2)
    {
        // A false flag leaves that protocol out, and its accessor then gives null. That is why the
        // combination test checks sec and sec2 before using them.
        fw().images().install_security([](const SecurityCall&) { return EFI_ACCESS_DENIED; }, security, security2);
    }
    // Loads the image from memory under the given device path, never starts it, and returns the
    // status of LoadImage alone.
    EFI_STATUS load(const std::vector<uint8_t>& image, const EFI_DEVICE_PATH_PROTOCOL* path)
    {
        EFI_HANDLE h = nullptr;
        EFI_STATUS err = BS->LoadImage(false, image_handle(), path, image.data(), image.size(), &h);
        // The handle is tested rather than the status, because LoadImage can hand out a handle
        // together with EFI_SECURITY_VIOLATION, and that image must be unloaded too.
        if (h)
            BS->UnloadImage(h);
        return err;
    }
};

TEST_F(Override, EveryProtocolCombination)
{
    const std::vector<uint8_t> image = test_pe::build({{".text", {0xC3}}});
    const DevicePath path = DevicePath().vendor_media(PAYLOAD_MEDIA_GUID);
    // Only the address is used, as a unique context to recognise in the recorded calls, so it
    // needs no value.
    int ctx;
    struct Case {
        const char* what;
        bool security, security2;
        const char* locate_fails;  // the protocol whose LocateProtocol fails, or none
    } cases[] = {
        {"neither protocol", false, false, nullptr},
        {"Security only", true, false, nullptr},
        {"Security2 only", false, true, nullptr},
        {"both", true, true, nullptr},
        {"both, Security cannot be located", true, true, "security"},
        {"both, Security2 cannot be located", true, true, "security2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // gtest has already run SetUp once before the body, so each case closes that fixture and
        // opens a new one. The SetUp of the last case is matched by gtest's own TearDown.
        TearDown();
        SetUp();
        firmware_refuses_all(c.security, c.security2);
        auto* sec = fw().images().security_protocol();
        auto* sec2 = fw().images().security2_protocol();
        auto original = sec ? sec->FileAuthenticationState : nullptr;
        auto original2 = sec2 ? sec2->FileAuthentication : nullptr;
        // True only if the protocol is installed and can also be located, which is when a hook is
        // expected. For "both, Security cannot be located" this gives false here and true for
        // Security2.
        bool locate_security = c.security && (!c.locate_fails || std::string(c.locate_fails) != "security");
        bool locate_security2 = c.security2 && (!c.locate_fails || std::string(c.locate_fails) != "security2");
        // The count is read right before the install, so earlier lookups do not shift which call
        // fails. Both protocols are present in these cases, which leaves one hooked and the other
        // not.
        if (c.locate_fails)
            // LocateProtocol is asked for Security first, then Security2.
            fw().calls().fail("LocateProtocol",
                              fw().calls().count("LocateProtocol") + (std::string(c.locate_fails) == "security" ? 1 : 2),
                              EFI_NOT_FOUND);

        security_override_install(test_validator, &ctx);
        // For a protocol that is not installed both sides are false, so the comparison holds
        // without touching the null pointer.
        EXPECT_EQ(sec ? sec->FileAuthenticationState == security_hook : false, locate_security);
        EXPECT_EQ(sec2 ? sec2->FileAuthentication == security2_hook : false, locate_security2);

        // The validator accepts: what it hooked lets the image through.
        validator_verdict = true;
        // A protocol that is present but not hooked still refuses, so acceptance by the validator
        // is enough only if every installed protocol was hooked. With neither installed this is
        // true as well, and the image loads because nobody is asked.
        bool hooked_all = locate_security == c.security && locate_security2 == c.security2;
        EXPECT_EQ(load(image, path.get()), hooked_all ? EFI_SUCCESS : EFI_ACCESS_DENIED);
        for (const auto& v : validator_calls) {
            EXPECT_EQ(v.ctx, &ctx);
            EXPECT_EQ(v.path, path.get());
            // Security2 passes the file's bytes; Security only the device path.
            EXPECT_TRUE(v.buffer ? v.size == image.size() : v.size == 0);
        }
        // Security2 is asked first, and Security only if that passed. Both hooked gives 2 calls.
        // If Security could not be located, the Security2 hook makes 1 call and the firmware's
        // Security then refuses. If Security2 could not be located, the firmware refuses there and
        // the Security hook is never reached, giving 0.
        EXPECT_EQ(validator_calls.size(), size_t{locate_security2} + (locate_security && hooked_all));

        // It refuses: the firmware's own verdict.
        validator_verdict = false;
        size_t asked = fw().images().security_calls().size();
        EXPECT_EQ(load(image, path.get()), c.security || c.security2 ? EFI_ACCESS_DENIED : EFI_SUCCESS);
        // A refusing validator makes the hook fall back to the firmware's function. With both
        // protocols that adds one call and not two, since the refusal at Security2 ends the load
        // before Security.
        EXPECT_EQ(fw().images().security_calls().size(), asked + (c.security2 ? 1 : c.security ? 1 : 0));

        security_override_remove();
        if (sec)
            EXPECT_EQ(sec->FileAuthenticationState, original);
        if (sec2)
            EXPECT_EQ(sec2->FileAuthentication, original2);
        // Set to accept on purpose: a hook left behind would now let the image through and add a
        // recorded call, and the checks below would catch either.
        validator_verdict = true;
        size_t validated = validator_calls.size();
        EXPECT_EQ(load(image, path.get()), c.security || c.security2 ? EFI_ACCESS_DENIED : EFI_SUCCESS);
        EXPECT_EQ(validator_calls.size(), validated);
    }
}

// The first install is removed before the second one is made, so this checks that a new install
// works after removal and that its context takes the place of the earlier null one.
TEST_F(Override, ASecondInstallReplacesTheFirstAndRemoveRestoresOnce)
{
    firmware_refuses_all(true, true);
    auto* sec = fw().images().security_protocol();
    auto* sec2 = fw().images().security2_protocol();
    auto original = sec->FileAuthenticationState;
    auto original2 = sec2->FileAuthentication;
    security_override_install(test_validator, nullptr);
    security_override_remove();
    security_override_remove();  // harmless: the same functions are written back
    EXPECT_EQ(sec->FileAuthenticationState, original);
    EXPECT_EQ(sec2->FileAuthentication, original2);

    int second_ctx;
    security_override_install(test_validator, &second_ctx);
    validator_verdict = true;
    EXPECT_EQ(load(test_pe::build({{".text", {0xC3}}}), DevicePath().vendor_media(PAYLOAD_MEDIA_GUID).get()),
              EFI_SUCCESS);
    // This has to be an ASSERT, since back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(validator_calls.empty());
    EXPECT_EQ(validator_calls.back().ctx, &second_ctx);
    security_override_remove();
    EXPECT_EQ(sec->FileAuthenticationState, original);
}

// The kernel image from the stub's own section is loaded under Secure Boot through the
// override, which is gone again once LoadImage returned, whatever it returned.
TEST_F(Override, KernelImageUnderSecureBoot)
{
    const std::vector<uint8_t> kernel = test_pe::build({{".text", std::vector<uint8_t>(16, 0xCC)}});
    struct Case {
        const char* what;
        bool secure_boot;
        // The failure is injected into the LoadImage call itself, so it tests that the hooks are
        // removed on the error path too.
        bool unloadable;  // LoadImage fails
        EFI_STATUS want;
        const char* message;
    } cases[] = {
        {"Secure Boot on", true, false, EFI_SUCCESS, nullptr},
        {"Secure Boot off: the firmware's verdict", false, false, EFI_ACCESS_DENIED,
         "Error loading kernel image: Access denied"},
        {"Secure Boot on, LoadImage fails", true, true, EFI_OUT_OF_RESOURCES,
         "Error loading kernel image: Out of resources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The bool becomes the variable's single byte, 1 or 0.
        fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_ACCESS_VOLATILE, {c.secure_boot});
        firmware_refuses_all(true, true);
        auto* sec = fw().images().security_protocol();
        auto* sec2 = fw().images().security2_protocol();
        auto original = sec->FileAuthenticationState;
        auto original2 = sec2->FileAuthentication;
        // Adding 1 picks the next LoadImage call, the one made inside ovlan_exec. The later call
        // through load() is not affected.
        if (c.unloadable)
            fw().calls().fail("LoadImage", fw().calls().count("LoadImage") + 1, EFI_OUT_OF_RESOURCES);
        bool started = false;
        // The handler captures this case's locals by reference, so it must not run after the
        // iteration ends. It looks at the protocols at the moment the image is started, which
        // checks after the return could not do.
        fw().images().on_start(ImageMatch::any(), [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
            started = true;
            // Nothing is hooked while the kernel image runs.
            EXPECT_EQ(sec->FileAuthenticationState, original);
            EXPECT_EQ(sec2->FileAuthentication, original2);
            return EFI_SUCCESS;
        });

        // The cast is needed because iovec holds a non-const pointer.
        EXPECT_EQ(ovlan_exec(image_handle(), nullptr, iovec{const_cast<uint8_t*>(kernel.data()), kernel.size()},
                             iovec{}),
                  c.want);
        // A failed load must never reach the start handler.
        EXPECT_EQ(started, c.want == EFI_SUCCESS);
        if (c.message)
            EXPECT_NE(console().find(c.message), std::string::npos) << console();
        EXPECT_EQ(sec->FileAuthenticationState, original);
        EXPECT_EQ(sec2->FileAuthentication, original2);
        // The same bytes loaded by anyone else are refused again.
        EXPECT_EQ(load(kernel, DevicePath().vendor_media(PAYLOAD_MEDIA_GUID).get()), EFI_ACCESS_DENIED);
    }
}

// The bytes are copied because the buffer may be freed before the test looks at them. At most the
// first 64 are kept, so contents can be compared in full only for inputs up to that length, while
// size is always the full value passed.
struct ShimCall {
    std::vector<uint8_t> bytes;
    UINT32 size;
};
std::vector<ShimCall> shim_calls;
EFI_STATUS shim_status = EFI_SUCCESS;

// The attribute fixes the System V calling convention, which differs from the one UEFI uses on
// x86-64. It has to match the function pointer type in SHIM_LOCK, or the arguments would be taken
// from the wrong registers.
__attribute__((sysv_abi)) EFI_STATUS shim_verify(const VOID* buffer, UINT32 size)
{
    auto* b = static_cast<const uint8_t*>(buffer);
    shim_calls.push_back({std::vector<uint8_t>(b, b + (size < 64 ? size : 64)), size});
    return shim_status;
}

class Shim : public StubTest {
protected:
    void SetUp() override
    {
        StubTest::SetUp();
        shim_calls.clear();
        shim_status = EFI_SUCCESS;
    }
    // Kept out of SetUp so that cases can run without a shim. The interface is a member of the
    // fixture, so it lives as long as the test using it.
    void install_shim() { fw().protocols().add(nullptr, SHIM_LOCK_GUID, &shim_); }

    // Only the first entry is filled in; a call through either of the others would go to a null
    // pointer.
    SHIM_LOCK shim_{shim_verify, nullptr, nullptr};
};

// A given buffer is verified as it is, and without one the file is looked up through the device
// path. With no shim installed the answer is false on both routes.
TEST_F(Shim, Paths)
{
    const EFI_GUID esp = efi_guid("11111111-2222-3333-4444-555555555555");
    const DevicePath volume = DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, esp);
    const std::vector<uint8_t> given = test_pe::bytes("given addon bytes");
    const std::vector<uint8_t> on_disk = test_pe::bytes("addon file bytes");
    struct Case {
        const char* what;
        bool shim;
        EFI_STATUS verdict;
        bool with_buffer;
        std::optional<DevicePath> path;
        bool want;
        // The bytes the shim must have been given, or nullopt if it must not have been called at
        // all.
        std::optional<std::vector<uint8_t>> verified;
    } cases[] = {
        {"buffer, shim accepts", true, EFI_SUCCESS, true, std::nullopt, true, given},
        {"buffer, shim refuses", true, EFI_SECURITY_VIOLATION, true, std::nullopt, false, given},
        {"buffer, no shim", false, EFI_SUCCESS, true, std::nullopt, false, std::nullopt},
        {"no buffer, no device path", true, EFI_SUCCESS, false, std::nullopt, false, std::nullopt},
        {"no buffer, no file system on the path", true, EFI_SUCCESS, false,
         DevicePath().pci(7, 0).file(u"\\a.addon.efi"), false, std::nullopt},
        {"no buffer, the file is read from its volume", true, EFI_SUCCESS, false,
         DevicePath(volume).file(u"\\loader\\addons\\a.addon.efi"), true, on_disk},
        {"no buffer, no such file", true, EFI_SUCCESS, false, DevicePath(volume).file(u"\\missing.efi"), false,
         std::nullopt},
        {"no buffer, file read, no shim", false, EFI_SUCCESS, false,
         DevicePath(volume).file(u"\\loader\\addons\\a.addon.efi"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The volume with its one file exists in every case, so a failed lookup comes from the
        // path under test and not from a missing file system.
        fw().module<fake_firmware::FileSystems>().create(volume).add_file(u"\\loader\\addons\\a.addon.efi", on_disk);
        if (c.shim)
            install_shim();
        shim_status = c.verdict;
        EXPECT_EQ(shim_validate(nullptr, c.path ? c.path->get() : nullptr, c.with_buffer ? given.data() : nullptr,
                                c.with_buffer ? given.size() : 0),
                  c.want);
        if (c.verified) {
            ASSERT_EQ(shim_calls.size(), 1u);
            EXPECT_EQ(shim_calls[0].bytes, *c.verified);
            EXPECT_EQ(shim_calls[0].size, c.verified->size());
        } else {
            EXPECT_TRUE(shim_calls.empty());
        }
        // The file read, the path text and the root directory are gone again: the fixture
        // checks for leaks and open files.
    }
}

// Shim's size is 32 bits wide: a larger file is refused rather than verified by its
// first bytes.
TEST_F(Shim, FilesOver4GiBAreRefused)
{
    install_shim();
    const std::vector<uint8_t> head = test_pe::bytes("MZ");
    // Cut to 32 bits this size would be just head.size(), and the shim is set to accept, so a
    // truncating implementation would return true here.
    EXPECT_FALSE(shim_validate(nullptr, nullptr, head.data(), (uint64_t{1} << 32) + head.size()));
    EXPECT_TRUE(shim_calls.empty());
    // 4294967295 is the largest size that still fits, so it must reach the shim unchanged.
    EXPECT_TRUE(shim_validate(nullptr, nullptr, head.data(), UINT32_MAX));
    ASSERT_EQ(shim_calls.size(), 1u);
    EXPECT_EQ(shim_calls[0].size, UINT32_MAX);
}

// Through the hooks, as an addon is loaded from its file: Security2 hands the file's
// bytes, Security only its device path, from which the file is read again. What the shim
// accepts loads although db does not trust it; what it refuses still loads when the
// firmware accepts it.
TEST_F(Shim, AsTheOverridesValidator)
{
    const EFI_GUID esp = efi_guid("11111111-2222-3333-4444-555555555555");
    const DevicePath volume = DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, esp);
    // A copy is extended with the file name, so volume still names the file system created below.
    const DevicePath path = DevicePath(volume).file(u"\\loader\\addons\\a.addon.efi");
    const std::vector<uint8_t> image = test_pe::build({{".text", {0xC3}}});
    for (EFI_STATUS firmware : {EFI_ACCESS_DENIED, EFI_SUCCESS})
        for (EFI_STATUS shim : {EFI_SUCCESS, EFI_SECURITY_VIOLATION}) {
            SCOPED_TRACE(testing::Message() << "firmware " << firmware << ", shim " << shim);
            TearDown();
            SetUp();
            fw().module<fake_firmware::FileSystems>().create(volume).add_file(u"\\loader\\addons\\a.addon.efi",
                                                                              image);
            install_shim();
            fw().images().install_security([firmware](const SecurityCall&) { return firmware; });
            shim_status = shim;
            // The real validator is installed here instead of the recording one, so calls are
            // counted at the shim.
            security_override_install(shim_validate, nullptr);
            EFI_HANDLE h = nullptr;
            // With no source buffer, LoadImage has to read the file through its device path.
            EFI_STATUS err = BS->LoadImage(false, image_handle(), path.get(), nullptr, 0, &h);
            security_override_remove();
            if (h)
                BS->UnloadImage(h);
            // Acceptance by the shim wins whatever the firmware says; otherwise the firmware's
            // verdict is the result. Only the pair of EFI_ACCESS_DENIED and EFI_SECURITY_VIOLATION
            // fails to load.
            EXPECT_EQ(err, shim == EFI_SUCCESS ? EFI_SUCCESS : firmware);
            // Each hook asked the shim about the whole file; a refusal by both ends the
            // load at Security2.
            ASSERT_EQ(shim_calls.size(), err == EFI_SUCCESS ? 2u : 1u);
            // Only the sizes are compared, since the record does not hold the whole image.
            for (const auto& call : shim_calls)
                EXPECT_EQ(call.size, image.size());
        }
}

}  // namespace
