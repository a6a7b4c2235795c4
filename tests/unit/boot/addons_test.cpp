// Addons from the global directory and the image's own drop-in directory: which files
// count, their order, what each contributes, every refusal with the next addon still
// loaded, Secure Boot with and without the shim's verifier, and LoadImage always paired
// with UnloadImage, also under failure injection.

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/addons.h"
#include "boot/efi-string.h"
#include "boot/efivars.h"
#include "efi/guids.h"
#include "efi/protocols/shim_lock.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/images.h"
#include "fake_firmware/sweep.h"
#include "fdt_builder.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::DevicePath;
using fake_firmware::FakeFirmware;
using fake_firmware::InMemoryFileSystem;
using test_pe::bytes;
using test_pe::Section;

// Ends in a backslash so that a file name can be appended; set_listing_order and load_addons get
// the same directory without it.
constexpr char16_t GLOBAL[] = u"\\loader\\addons\\";
constexpr char16_t OWN[] = u"\\EFI\\Linux\\uki.efi.extra.d\\";
constexpr char UNAME[] = "6.1.0-test";

std::vector<uint8_t> addon(const std::vector<Section>& sections)
{
    return test_pe::build(sections);
}

// Takes the length from the iovec, since a blob such as a devicetree can hold zero bytes and need
// not end in one.
std::string text_of(const iovec& v)
{
    return std::string(static_cast<const char*>(v.iov_base), v.iov_len);
}

// What one run of load_all_addons collected.
struct Collected {
    // The marker stays when load_all_addons leaves its pointer null, which tells "no command line"
    // apart from an empty one.
    std::string cmdline = "<none>";
    std::vector<std::pair<std::string, std::string>> dt, initrd, ucode;  // (file name, blob)
};

// Copies names and blobs into plain strings in list order, so that comparing the result checks the
// order of the addons too.
std::vector<std::pair<std::string, std::string>> entries(const NamedAddons& list)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < list.size(); i++)
        out.emplace_back(utf8(list.data()[i].filename), text_of(list.data()[i].blob));
    return out;
}

// A volume holding the stub at \EFI\Linux\uki.efi; the stub's loaded image points at it.
class Addons : public StubTest {
protected:
    void SetUp() override
    {
        StubTest::SetUp();
        fs_ = &fw().module<fake_firmware::FileSystems>().create(DevicePath().pci(1, 0).hard_drive(
            1, 2048, 0x10000, efi_guid("2a1f6d2e-8c3b-4f7e-9d10-1c0ffee11111")));
        // The loader derives the drop-in directory from this path and looks for both directories
        // on the volume behind DeviceHandle, so both fields must be set. Tests change one or the
        // other to take a directory away.
        set_file_path(DevicePath().file(u"\\EFI\\Linux\\uki.efi"));
        self()->DeviceHandle = fs_->handle();
    }
    EFI_LOADED_IMAGE_PROTOCOL* self() { return fw().images().self_loaded_image(); }
    void set_file_path(const DevicePath& path)
    {
        // FilePath is a raw pointer into the DevicePath, so the member keeps the path alive, and
        // the pointer is taken only after the assignment.
        file_path_ = path;
        self()->FilePath = file_path_.get();
    }
    void put(const std::u16string& path, const std::vector<uint8_t>& data) { fs_->add_file(path, data); }

    // Runs both passes with fresh outputs and copies the results out before PoolPtr and the lists
    // go out of scope, so a test can call it repeatedly on one firmware. Captured console text and
    // call counts do carry over from one call to the next.
    Collected load(const char* uname = UNAME)
    {
        PoolPtr<char16_t> cmdline;
        NamedAddons dt, initrd, ucode;
        load_all_addons(image_handle(), self(), uname, &cmdline, &dt, &initrd, &ucode);
        Collected c;
        if (cmdline)
            c.cmdline = utf8(cmdline.get());
        c.dt = entries(dt);
        c.initrd = entries(initrd);
        c.ucode = entries(ucode);
        return c;
    }
    // Searches everything captured since the last clear_capture(), so a loop over cases must clear
    // first or it may match a message of an earlier case.
    bool said(const std::string& message) { return console().find(message) != std::string::npos; }

    InMemoryFileSystem* fs_ = nullptr;
    DevicePath file_path_;
};

TEST_F(Addons, NamesSortedGlobalFirstAndTheirPayload)
{
    // White space is normalised: the outer blanks and the newline go and the tab becomes a space,
    // leaving "global b".
    put(std::u16string(GLOBAL) + u"b.addon.efi", addon({{".cmdline", bytes(" global\tb \n")}}));
    // An upper-case suffix counts as well. This addon also carries an initrd and microcode, to
    // compare their order with those of the drop-in addon.
    put(std::u16string(GLOBAL) + u"A.ADDON.EFI",
        addon({{".cmdline", bytes("global-A")}, {".initrd", bytes("initrd-A")}, {".ucode", bytes("ucode-A")}}));
    put(std::u16string(GLOBAL) + u".x.addon.efi", addon({{".cmdline", bytes("hidden")}}));
    put(std::u16string(GLOBAL) + u"c.efi", addon({{".cmdline", bytes("not an addon name")}}));
    put(std::u16string(GLOBAL) + u"d\u00e9.addon.efi", addon({{".cmdline", bytes("not ASCII")}}));
    // The suffix is 10 units long: 246 + 10 = 256 is one too many and is passed over, while 245 +
    // 10 = 255 on the next line still loads.
    put(std::u16string(GLOBAL) + std::u16string(246, u'n') + u".addon.efi", addon({{".cmdline", bytes("256")}}));
    put(std::u16string(GLOBAL) + std::u16string(245, u'm') + u".addon.efi", addon({{".cmdline", bytes("255")}}));
    // A directory with a matching name must not be taken for an addon.
    fs_->add_directory(std::u16string(GLOBAL) + u"dir.addon.efi");
    put(std::u16string(OWN) + u"x.addon.efi",
        addon({{".cmdline", bytes("own-x")}, {".dtb", bytes("dtb-x")}, {".initrd", bytes("initrd-x")},
               {".ucode", bytes("ucode-x")}, {".uname", bytes("6.1.0-test")}}));
    // The firmware lists them in an order of its own; only the sort counts.
    fs_->set_listing_order(u"\\loader\\addons", {u"b.addon.efi", u"A.ADDON.EFI"});

    Collected c = load();
    // In the global directory A sorts before b and b before the long name of m's; x follows
    // because its directory comes second. The pieces are joined by single spaces.
    EXPECT_EQ(c.cmdline, "global-A global b 255 own-x");
    EXPECT_EQ(c.initrd, (decltype(c.initrd){{"A.ADDON.EFI", "initrd-A"}, {"x.addon.efi", "initrd-x"}}));
    EXPECT_EQ(c.ucode, (decltype(c.ucode){{"A.ADDON.EFI", "ucode-A"}, {"x.addon.efi", "ucode-x"}}));
    EXPECT_EQ(c.dt, (decltype(c.dt){{"x.addon.efi", "dtb-x"}}));
    // Names that do not count are passed over without a message.
    EXPECT_EQ(console(), "");
    // Each loaded through the firmware from its file, as a child of the stub, and unloaded.
    for (const auto& r : fw().images().loaded()) {
        EXPECT_EQ(r->parent, image_handle());
        EXPECT_TRUE(r->unloaded);
    }
    // A, b, the 255-unit name and x. The other five entries are sorted out by name or kind and
    // never reach LoadImage.
    EXPECT_EQ(fw().images().loaded().size(), 4u);
}

TEST_F(Addons, NothingToFindIsNoError)
{
    EXPECT_EQ(load().cmdline, "<none>");
    // A stub path made of other nodes has no drop-in directory.
    put(std::u16string(OWN) + u"x.addon.efi", addon({{".cmdline", bytes("own")}}));
    // The drop-in addon now exists, so only the PCI node in the image's path can account for
    // finding nothing.
    set_file_path(DevicePath().pci(3, 0).file(u"\\EFI\\Linux\\uki.efi"));
    EXPECT_EQ(load().cmdline, "<none>");
    // Nor does a stub without a device.
    set_file_path(DevicePath().file(u"\\EFI\\Linux\\uki.efi"));
    // The path is a plain file path again, which leaves the missing device as the sole reason.
    self()->DeviceHandle = nullptr;
    EXPECT_EQ(load().cmdline, "<none>");
    // The console was not cleared in between, so this covers all of the loads above: finding
    // nothing is silent.
    EXPECT_EQ(console(), "");
}

// Each refusal names the addon, and the next one still loads.
TEST_F(Addons, RefusalsAndTheNextStillLoads)
{
    // No firmware devicetree is installed in this test, so this board has nothing to match.
    const auto a = test_fdt::board({"acme,a"});
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::string message;  // "" when the addon is used
    } cases[] = {
        {"a UKI", addon({{".ovlan", bytes("kernel")}, {".cmdline", bytes("never")}}),
         "0.addon.efi is a UKI, not an addon, ignoring."},
        {"another release", addon({{".cmdline", bytes("never")}, {".uname", bytes("6.1.0-other")}}),
         ".uname mismatch between 0.addon.efi and UKI, ignoring"},
        {"the start of the release only", addon({{".cmdline", bytes("never")}, {".uname", bytes("6.1")}}),
         ".uname mismatch between 0.addon.efi and UKI, ignoring"},
        {"a longer release", addon({{".cmdline", bytes("never")}, {".uname", bytes("6.1.0-test2")}}),
         ".uname mismatch between 0.addon.efi and UKI, ignoring"},
        {"the release with its NUL and more",
         addon({{".cmdline", bytes("used")}, {".uname", {'6', '.', '1', '.', '0', '-', 't', 'e', 's', 't', 0, 'x'}}}),
         ""},
        {"nothing usable", addon({{".uname", bytes(UNAME)}, {".osrel", bytes("ID=x")}}),
         "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in 0.addon.efi, ignoring: Not "
         "found"},
        {"only a .dtbauto that fits no machine", addon({{".dtbauto", a}}),
         "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in 0.addon.efi, ignoring: Not "
         "found"},
        {"not a PE image", bytes("MZ but nothing more"),
         "Failed to read '0.addon.efi' from '\\loader\\addons\\0.addon.efi', ignoring: Load error"},
    };
    // Sorts after 0.addon.efi, so its text shows that the pass went on after the refusal.
    put(std::u16string(GLOBAL) + u"1.addon.efi", addon({{".cmdline", bytes("next")}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case puts its file at the same path, in place of the one before. A used addon gives
        // "used next"; a refused one leaves only "next".
        put(std::u16string(GLOBAL) + u"0.addon.efi", c.file);
        fw().con_out().clear_capture();
        Collected got = load();
        // The release must match in full: "6.1" and "6.1.0-test2" are both refused. The comparison
        // stops at a NUL in the section, so "6.1.0-test", NUL, "x" still matches.
        EXPECT_EQ(got.cmdline, c.message.empty() ? "used next" : "next");
        if (c.message.empty())
            EXPECT_EQ(console(), "");
        else
            EXPECT_TRUE(said(c.message)) << console();
    }
}

TEST_F(Addons, DevicetreeChoice)
{
    // The first board shares "acme,box" with the firmware's devicetree below; the second shares no
    // compatible string with it.
    const auto fits = test_fdt::board({"acme,box"}), other = test_fdt::board({"acme,other"});
    const std::string dtb = "plain .dtb";
    // A firmware devicetree makes the addon's own candidates be judged by it.
    std::vector<uint8_t> firmware = test_fdt::board({"acme,box", "acme,soc"});
    // The table entry points into the vector, which therefore has to outlive the load.
    fw().install_configuration_table(EFI_DTB_TABLE_GUID, firmware.data());

    // The matching .dtbauto wins although a plain .dtb and a .dtbauto for another board come
    // before it.
    put(std::u16string(GLOBAL) + u"a.addon.efi", addon({{".dtb", bytes(dtb)}, {".dtbauto", other}, {".dtbauto", fits}}));
    // With no matching .dtbauto the addon falls back to its plain .dtb.
    put(std::u16string(GLOBAL) + u"b.addon.efi", addon({{".dtb", bytes(dtb)}, {".dtbauto", other}}));
    Collected c = load();
    // Each addon contributes one devicetree at most: a has three candidates and b two, yet the
    // list holds two entries.
    ASSERT_EQ(c.dt.size(), 2u);
    EXPECT_EQ(c.dt[0].second, std::string(fits.begin(), fits.end()));
    EXPECT_EQ(c.dt[1].second, dtb);
}

TEST_F(Addons, WithoutOutputsNothingIsCollected)
{
    put(std::u16string(GLOBAL) + u"a.addon.efi",
        addon({{".cmdline", bytes("a")}, {".dtb", bytes("d")}, {".initrd", bytes("i")}, {".ucode", bytes("u")}}));
    // The fourth argument is the release and the last four are the outputs. A null output means
    // that kind is not wanted, and the pass still succeeds.
    EXPECT_EQ(load_addons(image_handle(), self(), u"\\loader\\addons", nullptr, nullptr, nullptr, nullptr, nullptr),
              EFI_SUCCESS);
    NamedAddons initrd;
    EXPECT_EQ(load_addons(image_handle(), self(), u"\\loader\\addons", nullptr, nullptr, nullptr, &initrd, nullptr),
              EFI_SUCCESS);
    // Only the requested kind is collected; the addon's other sections do not get in its way.
    ASSERT_EQ(initrd.size(), 1u);
    EXPECT_EQ(text_of(initrd.data()[0].blob), "i");
}

TEST_F(Addons, FailuresOfAPass)
{
    put(std::u16string(GLOBAL) + u"a.addon.efi", addon({{".cmdline", bytes("global")}}));
    put(std::u16string(OWN) + u"b.addon.efi", addon({{".cmdline", bytes("own")}}));
    struct Case {
        const char* what;
        const char* service;
        // Counted from the start of the case's own load, not from the start of the test. The
        // HandleProtocol case relies on the sixth call being the one made for b.addon.efi, so a
        // change in how often the loader calls that service moves the failure elsewhere.
        uint64_t nth;
        EFI_STATUS status;
        // What the other pass, or the rest of the same one, still delivers. A failure in the
        // global pass leaves "own"; one in the second pass leaves the "global" collected before
        // it.
        std::string cmdline;
        std::vector<std::string> messages;
    } cases[] = {
        {"the volume cannot be opened", "FileSystem.OpenVolume", 1, EFI_DEVICE_ERROR, "own",
         {"Unable to open root directory: Device error", "Error loading global addons, ignoring: Device error"}},
        {"the directory cannot be opened", "File.Open", 1, EFI_DEVICE_ERROR, "own",
         {"Failed to open addons directory '\\loader\\addons': Device error",
          "Error loading global addons, ignoring: Device error"}},
        {"the directory cannot be read", "File.Read", 1, EFI_VOLUME_CORRUPTED, "own",
         {"Failed to read addons directory of loaded image: Volume corrupt",
          "Error loading global addons, ignoring: Volume corrupt"}},
        {"the addon cannot be loaded", "LoadImage", 1, EFI_OUT_OF_RESOURCES, "own",
         {"Failed to read 'a.addon.efi' from '\\loader\\addons\\a.addon.efi', ignoring: Out of resources"}},
        {"the addon's protocol is missing", "HandleProtocol", 6, EFI_UNSUPPORTED, "global",
         {"Failed to find protocol in b.addon.efi: Unsupported",
          "Error loading UKI-specific addons, ignoring: Unsupported"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw().con_out().clear_capture();
        // The call counter runs on over all cases, so the calls made so far are added: after 10
        // calls, nth = 1 makes the 11th fail.
        fw().calls().fail(c.service, fw().calls().count(c.service) + c.nth, c.status);
        EXPECT_EQ(load().cmdline, c.cmdline);
        for (const auto& m : c.messages)
            EXPECT_TRUE(said(m)) << m << "\n" << console();
    }

    // A volume without a device path: the pass ends at its first addon.
    fw().con_out().clear_capture();
    // Has to come last, as the volume's device path is not put back. Unlike a failed LoadImage,
    // which costs one addon, this error ends the pass; both passes use the same volume, so nothing
    // is collected.
    fw().protocols().uninstall(fs_->handle(), &EFI_DEVICE_PATH_PROTOCOL_GUID,
                               fw().protocols().find(fs_->handle(), EFI_DEVICE_PATH_PROTOCOL_GUID));
    EXPECT_EQ(load().cmdline, "<none>");
    EXPECT_TRUE(said("Error making device path for \\loader\\addons\\a.addon.efi: Unsupported")) << console();
    EXPECT_TRUE(said("Error loading global addons, ignoring: Unsupported"));
}

// A file-path node holds at most 0xFFFF bytes: an addon whose path would not fit is passed
// over with an error, and the next one, with a shorter name, loads.
TEST_F(Addons, PathsTooLongForADevicePathNode)
{
    // The image's path in two nodes, so that its drop-in directory is 32600 units long.
    const std::u16string first = u"\\" + std::u16string(16000, u'd');
    // The 12 is ".efi" (4) plus ".extra.d" (8). With first at 16001 units this gives 16586 e's and
    // 16590 units in all, and 16001 + 1 + 16590 + 8 = 32600.
    const std::u16string second = std::u16string(32600 - 1 - first.size() - 12, u'e') + u".efi";
    set_file_path(DevicePath().file(first).file(second));
    const std::u16string dir = first + u"\\" + second + u".extra.d";
    ASSERT_EQ(dir.size(), 32600u);
    // The capital A sorts it before b, so it is tried first. Its path has 32600 + 1 + 211 = 32812
    // units; with the NUL and the 4-byte node header that is 65630 bytes, over the limit of 65535.
    const std::u16string long_name = u"A" + std::u16string(200, u'l') + u".addon.efi";
    put(dir + u"\\" + long_name, addon({{".cmdline", bytes("too long")}}));
    // This path has 32612 units, which makes a node of 65230 bytes and fits.
    put(dir + u"\\b.addon.efi", addon({{".cmdline", bytes("fits")}}));

    EXPECT_EQ(load().cmdline, "fits");
    EXPECT_TRUE(said("Error making device path for " + utf8(dir + u"\\" + long_name) + ": Invalid parameter"))
        << console().substr(0, 200);
    // An invalid path costs only that addon. The pass itself must not report an error, unlike the
    // Unsupported case in the test above.
    EXPECT_FALSE(said("Error loading UKI-specific addons"));
}

// Under Secure Boot: the firmware admits what is signed ("SIGNED" in the file here), a
// shim what it verifies ("SHIM-OK"); an addon either admits loads, one neither admits is
// refused, and one the firmware loads without letting it start is unloaded all the same.
size_t shim_verify_calls = 0;

// The shim's function uses the System V calling convention, while EFI services on x86-64 use
// Microsoft's. The attribute has to match the pointer type in SHIM_LOCK, or the arguments would
// arrive in the wrong registers.
__attribute__((sysv_abi)) EFI_STATUS shim_verify(const VOID* buffer, UINT32 size)
{
    shim_verify_calls++;
    std::string file(static_cast<const char*>(buffer), size);
    // The search is case-sensitive and covers the whole file, so lower-case command lines such as
    // "signed" do not count as markers.
    return file.find("SHIM-OK") != std::string::npos ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS firmware_verdict(const fake_firmware::SecurityCall& call)
{
    // Calls through the older Security protocol are let pass, which leaves the decision to
    // Security2 alone.
    if (!call.security2)
        return EFI_SUCCESS;
    std::string file(static_cast<const char*>(call.buffer), call.size);
    if (file.find("SIGNED") != std::string::npos)
        return EFI_SUCCESS;
    // A security violation from LoadImage still comes with a loaded image and its handle, whereas
    // access denied gives no image. The caller must therefore unload in the first case although
    // the call failed.
    return file.find("LOADED-ONLY") != std::string::npos ? EFI_SECURITY_VIOLATION : EFI_ACCESS_DENIED;
}

class AddonsSecureBoot : public Addons {
protected:
    void SetUp() override
    {
        // Must run first: it creates the volume that put() writes to.
        Addons::SetUp();
        fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_ACCESS_VOLATILE, {1});
        fw().images().install_security(firmware_verdict);
        // The letters a to d fix the order of loading, and the markers sit in .sbat so that they
        // do not show up in the command line.
        put(std::u16string(GLOBAL) + u"a-signed.addon.efi",
            addon({{".cmdline", bytes("signed")}, {".sbat", bytes("SIGNED")}}));
        put(std::u16string(GLOBAL) + u"b-shim.addon.efi",
            addon({{".cmdline", bytes("shim")}, {".sbat", bytes("SHIM-OK")}}));
        put(std::u16string(GLOBAL) + u"c-neither.addon.efi", addon({{".cmdline", bytes("neither")}}));
        put(std::u16string(GLOBAL) + u"d-loaded.addon.efi",
            addon({{".cmdline", bytes("loaded only")}, {".sbat", bytes("LOADED-ONLY")}}));
    }
    // Only the verify entry is filled; the other two are null. The protocol is not installed here,
    // so that a test can first run without a shim.
    SHIM_LOCK shim_{shim_verify, nullptr, nullptr};
};

TEST_F(AddonsSecureBoot, SignedOrShimVerified)
{
    auto* security = fw().images().security_protocol();
    auto* security2 = fw().images().security2_protocol();
    // Taken before the first load, so that the comparisons in the loop notice a hook that was
    // replaced and not put back.
    auto hook = security->FileAuthenticationState;
    auto hook2 = security2->FileAuthentication;

    struct Case {
        const char* what;
        bool secure_boot;
        bool shim;
        std::string cmdline;
    } cases[] = {
        {"without the shim the firmware alone decides", true, false, "signed"},
        {"with the shim either may admit an addon", true, true, "signed shim"},
        // The firmware's hooks here refuse what is not signed even so.
        {"Secure Boot off: the shim is not asked", false, true, "signed"},
    };
    bool shim_installed = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The shim is installed once and never removed, so the cases without it have to come first
        // in the table.
        ASSERT_TRUE(c.shim || !shim_installed);
        if (c.shim && !shim_installed)
            fw().protocols().add(nullptr, SHIM_LOCK_GUID, &shim_);
        shim_installed = c.shim;
        // Rewritten for each case, because SetUp turned Secure Boot on and the last case needs it
        // off.
        fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_ACCESS_VOLATILE,
                             {static_cast<uint8_t>(c.secure_boot)});
        fw().con_out().clear_capture();
        shim_verify_calls = 0;
        EXPECT_EQ(load().cmdline, c.cmdline);
        // Checks only whether the shim was asked at all, and leaves open how many times.
        EXPECT_EQ(shim_verify_calls > 0, c.secure_boot && c.shim) << shim_verify_calls;
        EXPECT_TRUE(said("Failed to read 'c-neither.addon.efi' from '\\loader\\addons\\c-neither.addon.efi', "
                         "ignoring: Access denied"))
            << console();
        EXPECT_TRUE(said("Failed to read 'd-loaded.addon.efi' from '\\loader\\addons\\d-loaded.addon.efi', "
                         "ignoring: Security violation"));
        // The shim's addon is refused in exactly those cases where the shim is missing or not
        // asked.
        EXPECT_EQ(c.secure_boot && c.shim, !said("Failed to read 'b-shim.addon.efi'"));
        // The firmware's own hooks are back after every load.
        EXPECT_EQ(security->FileAuthenticationState, hook);
        EXPECT_EQ(security2->FileAuthentication, hook2);
    }
    // The image loaded under a security violation came with a handle, and was unloaded.
    size_t refused = 0;
    for (const auto& r : fw().images().loaded())
        if (r->refused) {
            refused++;
            EXPECT_TRUE(r->unloaded);
        }
    // The list of loaded images grows over all the cases: d-loaded.addon.efi is refused once in
    // each of the three loads.
    EXPECT_EQ(refused, 3u);
}

// Every failure of every firmware call on the way: nothing leaks, no file stays open, and
// every image LoadImage handed back is unloaded.
TEST(AddonsSweep, LoadImageAlwaysPairedWithUnloadImage)
{
    // Each file takes another way out: a is signed, b needs the shim, c is loaded but refused, d
    // is a signed UKI turned down after loading, and e comes from the drop-in directory.
    std::vector<std::pair<std::u16string, std::vector<uint8_t>>> files = {
        {u"\\loader\\addons\\a.addon.efi", addon({{".cmdline", bytes("a")}, {".sbat", bytes("SIGNED")}})},
        {u"\\loader\\addons\\b.addon.efi",
         addon({{".initrd", bytes("i")}, {".ucode", bytes("u")}, {".sbat", bytes("SHIM-OK")}})},
        {u"\\loader\\addons\\c.addon.efi", addon({{".dtb", bytes("d")}, {".sbat", bytes("LOADED-ONLY")}})},
        {u"\\loader\\addons\\d.addon.efi", addon({{".ovlan", bytes("k")}, {".sbat", bytes("SIGNED")}})},
        {u"\\EFI\\Linux\\uki.efi.extra.d\\e.addon.efi", addon({{".cmdline", bytes("e")}, {".sbat", bytes("SIGNED")}})},
    };
    // Static, so that the installed interface pointer stays valid for every fake firmware of the
    // sweep.
    static SHIM_LOCK shim{shim_verify, nullptr, nullptr};
    DevicePath file_path = DevicePath().file(u"\\EFI\\Linux\\uki.efi");
    EFI_SECURITY2_FILE_AUTHENTICATION firmware_hook2 = nullptr;
    // This test has no fixture, so the setup points the stub's globals at the firmware it is given
    // and resets the error count and the SMBIOS cache, lest state from an earlier run reach the
    // next.
    auto setup = [&](FakeFirmware& fw) {
        ST = fw.system_table();
        BS = fw.boot_services();
        RT = fw.runtime_services();
        log_error_count = 0;
        chid_smbios_cache_reset();
        auto& fs = fw.module<fake_firmware::FileSystems>().create(DevicePath().pci(1, 0));
        for (const auto& [path, data] : files)
            fs.add_file(path, data);
        fw.images().self_loaded_image()->DeviceHandle = fs.handle();
        fw.images().self_loaded_image()->FilePath = file_path.get();
        fw.variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_ACCESS_VOLATILE, {1});
        fw.images().install_security(firmware_verdict);
        fw.protocols().add(nullptr, SHIM_LOCK_GUID, &shim);
        // Read again in every setup, since the hook to compare with belongs to that run's
        // firmware.
        firmware_hook2 = fw.images().security2_protocol()->FileAuthentication;
    };
    auto flow = [&](FakeFirmware& fw, const fake_firmware::SweepPoint* point) {
        PoolPtr<char16_t> cmdline;
        NamedAddons dt, initrd, ucode;
        load_all_addons(fw.image_handle(), fw.images().self_loaded_image(), nullptr, &cmdline, &dt, &initrd, &ucode);
        // Without an injected failure the whole result is known: c is refused and d ignored,
        // leaving "a e" and the initrd of b. With one, any addon may be missing, so the contents
        // are not compared.
        if (!point) {
            EXPECT_EQ(utf8(cmdline.get()), "a e");
            EXPECT_EQ(initrd.size(), 1u);
        }
        // The firmware's hooks are back whatever failed.
        EXPECT_EQ(fw.images().security2_protocol()->FileAuthentication, firmware_hook2);
    };
    // Pool exhaustion halts by design, and an image whose UnloadImage fails stays loaded;
    // every other failure is survived.
    fake_firmware::SweepOptions options;
    options.filter = [](const fake_firmware::Service& s) {
        std::string name = s.name;
        return name != "AllocatePool" && name != "FreePool" && name != "UnloadImage";
    };
    auto points = fake_firmware::sweep_failures(setup, flow, options);
    // Guards against a filter or setup that leaves the sweep with almost nothing to fail, which
    // would pass without testing much.
    EXPECT_GT(points.size(), 20u);
    // The globals still point into a firmware of the sweep; clearing them keeps later tests from
    // using it.
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;
}

}  // namespace
