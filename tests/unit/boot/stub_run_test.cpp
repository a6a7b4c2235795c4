// The stub's flow from its entry: sections and profile, command line and initrd handed to
// the kernel image, the early failures, the joining of initrds, clean-up on every path.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "boot/initrds.h"
#include "boot/kernel-handover.h"
#include "boot/measure.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "efi/protocols/console_control.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/images.h"
#include "fake_firmware/smbios.h"
#include "fake_firmware/tcg2.h"
#include "fdt_builder.h"
#include "kernel_recorder.h"
#include "newc_reader.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::DevicePath;
using fake_firmware::ImageMatch;
using test_pe::bytes;
using test_pe::Section;

// A small PE image to embed as the .ovlan section: a single .text section of 32 equal bytes, which
// gives the stub a kernel image that parses.
std::vector<uint8_t> kernel_image()
{
    return test_pe::build({{".text", std::vector<uint8_t>(32, 0xCC)}});
}

// Fixture for runs of the whole stub. The loaded-image protocol holds raw pointers to the load
// options and the file path, so both buffers are members here and live as long as the test object,
// across the TearDown and SetUp that the table tests call for each case.
class StubRun : public StubTest {
protected:
    void set_image(const std::vector<Section>& sections) { fw().images().set_self_image(test_pe::build(sections)); }
    // LoadOptionsSize counts bytes and not characters. The string is passed on as given, so
    // callers add the NUL themselves: u"@1" plus its NUL is 3 units, hence 6 bytes.
    void set_load_options(const std::u16string& options)
    {
        // The copy comes first because LoadOptions points into options_; a pointer into the
        // caller's temporary string would dangle by the time the stub runs.
        options_ = options;
        fw().images().self_loaded_image()->LoadOptions = options_.data();
        fw().images().self_loaded_image()->LoadOptionsSize = static_cast<UINT32>(options_.size() * 2);
    }
    EFI_LOADED_IMAGE_PROTOCOL* self() { return fw().images().self_loaded_image(); }
    // The stub at \EFI\a.efi on a volume with a credential in each of its two directories.
    void boot_volume_with_credentials()
    {
        // Call this after SetUp, because the volume and the loaded image both belong to the
        // current fake firmware. The first credential's directory is named after the stub's own
        // file, so it is found only if FilePath names \EFI\a.efi.
        auto& fs = fw().module<fake_firmware::FileSystems>().create(fake_firmware::DevicePath().pci(1, 0));
        fs.add_file(u"\\EFI\\a.efi.extra.d\\own.cred", "own");
        fs.add_file(u"\\loader\\credentials\\global.cred", "global");
        file_path_ = fake_firmware::DevicePath().file(u"\\EFI\\a.efi");
        self()->DeviceHandle = fs.handle();
        self()->FilePath = file_path_.get();
    }

    std::u16string options_;
    fake_firmware::DevicePath file_path_;
};

TEST_F(StubRun, HandsOverCommandLineAndJoinedInitrd)
{
    // .initrd stands before .ucode here, so the order expected below cannot come from the order of
    // the sections in the image.
    set_image({
        {".ovlan", kernel_image()},
        {".cmdline", bytes(" console=ttyS0\tquiet \n")},
        {".initrd", bytes("INI")},
        {".ucode", bytes("UCODE")},
    });
    Seen seen;
    // The start of the kernel image returns EFI_ABORTED, so control comes back to the stub, which
    // has to clean up and pass that status on.
    kernel_records(fw(), &seen, EFI_ABORTED);

    EXPECT_EQ(run(image_handle()), EFI_ABORTED);
    // The leading blank and the trailing " \n" are gone and the tab has become a space. That
    // leaves 19 characters, and the explicit length of 20 takes the literal's NUL into the
    // comparison.
    ASSERT_TRUE(seen.started);
    // The built-in line, sanitised, as UTF-16 with its NUL.
    EXPECT_EQ(seen.options, std::u16string(u"console=ttyS0 quiet", 20));
    EXPECT_EQ(seen.options_size, 2u * 20);
    // .ucode before .initrd, each padded to 4 bytes.
    EXPECT_EQ(seen.initrd, (std::vector<uint8_t>{'U', 'C', 'O', 'D', 'E', 0, 0, 0, 'I', 'N', 'I', 0}));
    ASSERT_NE(seen.loader, nullptr);
    // The joined initrd has to lie below 4 GiB when such pages are to be had, as they are in this
    // run.
    EXPECT_LT(seen.loader->address, uint64_t{1} << 32);
    EXPECT_NE(console().find("Error starting kernel image: Aborted"), std::string::npos);
    // Everything the flow allocated is freed again: the fixture checks.
}

TEST_F(StubRun, SingleInitrdIsTheSectionItself)
{
    // Five bytes, not a multiple of 4: had the stub padded this initrd, 8 bytes would arrive.
    set_image({{".ovlan", kernel_image()}, {".initrd", bytes("abcde")}});
    Seen seen;
    kernel_records(fw(), &seen, EFI_SUCCESS);
    EXPECT_EQ(run(image_handle()), EFI_SUCCESS);
    ASSERT_TRUE(seen.provider);
    EXPECT_EQ(seen.initrd, bytes("abcde"));
    // The test locates the sections itself to work out the address it expects, ImageBase plus the
    // .initrd section's memory offset. An equal address shows that no copy was made.
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    ASSERT_EQ(pe_memory_locate_sections(loaded_image_view(self()), unified_sections, sections), EFI_SUCCESS);
    // The section in the image, neither copied nor padded.
    EXPECT_EQ(seen.loader->address,
              reinterpret_cast<uintptr_t>(self()->ImageBase) + sections[UNIFIED_SECTION_INITRD].memory_offset);
    // Neither a .cmdline section nor load options are given, so the kernel image gets no options,
    // not even a lone NUL.
    EXPECT_TRUE(seen.options.empty());
}

TEST_F(StubRun, WithoutInitrdNoProvider)
{
    // The command line alone must not bring up an initrd provider; the kernel image still starts.
    set_image({{".ovlan", kernel_image()}, {".cmdline", bytes("x")}});
    Seen seen;
    kernel_records(fw(), &seen, EFI_SUCCESS);
    EXPECT_EQ(run(image_handle()), EFI_SUCCESS);
    EXPECT_TRUE(seen.started);
    EXPECT_FALSE(seen.provider);
}

TEST_F(StubRun, ProfilesSelectedByLoadOptions)
{
    // Sections before the first .profile form the base. Each .profile opens a part that runs up to
    // the next one, and what that part carries replaces the base's section of the same name. So
    // profile 1 swaps only the command line and profile 2 only the initrd.
    std::vector<Section> with_profiles = {
        {".ovlan", kernel_image()},   {".cmdline", bytes("base")},    {".initrd", bytes("base-initrd")},
        {".profile", bytes("ID=0")},  {".profile", bytes("ID=1")},   {".cmdline", bytes("one")},
        {".profile", bytes("ID=2")},  {".initrd", bytes("two-initrd")},
    };
    // The expected command lines count their NUL, so "base" has length 5. A null profile means
    // that no archive with a .profile may follow the initrd: "@4294967295" boots the base part
    // alone, while "@3" names a profile the image lacks and fails.
    struct Case {
        const char16_t* options;
        EFI_STATUS status;
        std::u16string cmdline;
        std::string initrd;
        const char* profile;  // the selected profile's ".profile", packed after the initrd
    } cases[] = {
        {nullptr, EFI_SUCCESS, std::u16string(u"base", 5), "base-initrd", "ID=0"},  // profile 0 carries neither
        {u"@0", EFI_SUCCESS, std::u16string(u"base", 5), "base-initrd", "ID=0"},
        {u"@1", EFI_SUCCESS, std::u16string(u"one", 4), "base-initrd", "ID=1"},
        {u"@2", EFI_SUCCESS, std::u16string(u"base", 5), "two-initrd", "ID=2"},
        {u"@4294967295", EFI_SUCCESS, std::u16string(u"base", 5), "base-initrd", nullptr},
        {u"@3", EFI_NOT_FOUND, {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options ? utf8(c.options) : "no options");
        // Each case gets fresh firmware, so console text, variables and the loaded image of one
        // case cannot satisfy the checks of the next. The image and the options must therefore be
        // set after SetUp.
        TearDown();
        SetUp();
        set_image(with_profiles);
        if (c.options)
            set_load_options(std::u16string(c.options) + u'\0');
        Seen seen;
        kernel_records(fw(), &seen, EFI_SUCCESS);
        EXPECT_EQ(run(image_handle()), c.status);
        // A profile that is not found ends the run before the kernel image starts; there is no
        // fall back to the base part.
        if (c.status != EFI_SUCCESS) {
            EXPECT_FALSE(seen.started);
            EXPECT_NE(console().find("Unable to locate embedded per-profile PE sections: Not found"),
                      std::string::npos);
            continue;
        }
        EXPECT_EQ(seen.options, c.cmdline);
        // The size is unsigned, so negating it modulo 4 gives the missing bytes: "base-initrd" has
        // 11 bytes and gets 1, "two-initrd" has 10 and gets 2, and a multiple of 4 would get none.
        std::string padded = c.initrd + std::string(-c.initrd.size() % 4, '\0');
        // With no profile archive to join, the initrd is the only view and arrives without
        // padding.
        if (!c.profile) {
            EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), c.initrd);
            continue;
        }
        // Something must follow the padded initrd. This has to stop the test, since the iterators
        // below step padded.size() bytes into the data.
        ASSERT_GT(seen.initrd.size(), padded.size());
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.begin() + padded.size()), padded);
        std::string why;
        // The bytes after the padded initrd must parse as a newc archive of their own; the reader
        // leaves the reason in why if they do not.
        auto archive = read_newc(std::vector<uint8_t>(seen.initrd.begin() + padded.size(), seen.initrd.end()), &why);
        ASSERT_TRUE(archive) << why;
        ASSERT_EQ(archive->size(), 3u);
        EXPECT_EQ((*archive)[1].name, ".extra/profile");
        EXPECT_EQ((*archive)[1].data, bytes(c.profile));
    }
}

// Addons from both directories: their command lines after the image's, their microcode
// and initrds around the image's, the last devicetree installed what the kernel image
// sees, each blob measured; after the kernel image fails the firmware's table is back.
TEST_F(StubRun, AddonsAroundTheImagesOwnPayload)
{
    // Two trees with different board names, so that the check on what the kernel image saw can
    // tell the image's own .dtb from the addon's.
    auto dtb = test_fdt::board({"acme,image"}), dt_a = test_fdt::board({"acme,addon-a"});
    set_image({{".ovlan", kernel_image()}, {".cmdline", bytes("base")}, {".initrd", bytes("INI")},
               {".ucode", bytes("UC")}, {".dtb", dtb}, {".uname", bytes("6.1.0")}});
    // One addon goes into the shared directory and one into the directory named after the image
    // file. Addon a carries the same .uname as the image, and b has none; both are taken.
    auto& fs = fw().module<fake_firmware::FileSystems>().create(DevicePath().pci(1, 0));
    fs.add_file(u"\\loader\\addons\\a.addon.efi",
                test_pe::build({{".cmdline", bytes("from-a")}, {".initrd", bytes("IA")}, {".ucode", bytes("UA")},
                                {".dtb", dt_a}, {".uname", bytes("6.1.0")}}));
    fs.add_file(u"\\EFI\\Linux\\uki.efi.extra.d\\b.addon.efi",
                test_pe::build({{".cmdline", bytes("from-b")}, {".initrd", bytes("IB")}, {".ucode", bytes("UB")}}));
    // The stub derives uki.efi.extra.d from this path. The protocol keeps only the pointer, so
    // file_path has to live until run has returned.
    DevicePath file_path = DevicePath().file(u"\\EFI\\Linux\\uki.efi");
    self()->DeviceHandle = fs.handle();
    self()->FilePath = file_path.get();
    std::vector<uint8_t> firmware_dt = test_fdt::board({"acme,firmware"});
    // The firmware's own tree, in place before the stub starts. The table refers to this buffer,
    // which lets the test compare pointers afterwards.
    fw().install_configuration_table(EFI_DTB_TABLE_GUID, firmware_dt.data());
    auto& tpm = fw().module<fake_firmware::Tpm>();
    tpm.install();

    Seen seen;
    // The kernel image must fail here: only when control returns to the stub can it put the
    // firmware's devicetree back.
    kernel_records(fw(), &seen, EFI_LOAD_ERROR);
    EXPECT_EQ(run(image_handle()), EFI_LOAD_ERROR);
    ASSERT_TRUE(seen.started);
    // The shared directory's addon comes before the image's own one. The line has 18 characters,
    // and the 19th is the NUL.
    EXPECT_EQ(seen.options, std::u16string(u"base from-a from-b", 19));
    // Microcode addons last found first, .ucode, .initrd, initrd addons first found first.
    EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()),
              std::string("UB\0\0UA\0\0UC\0\0INI\0IA\0\0IB\0\0", 24));
    // The recorded tree is 64 bytes long, so only the start of dt_a is compared. The addon's tree
    // has won over the image's .dtb.
    EXPECT_EQ(seen.devicetree, std::vector<uint8_t>(dt_a.begin(), dt_a.begin() + 64));
    // The same pointer as before the run, not merely an equal tree.
    EXPECT_EQ(fw().configuration_table(EFI_DTB_TABLE_GUID), firmware_dt.data());

    // PCR 12's tagged events: the devicetree addon, then the microcode and initrd addons in
    // the order they reach the kernel, each over its blob and named by its file.
    std::vector<std::pair<uint32_t, std::string>> tagged;
    // A tagged event begins with its tag and a length of 4 bytes each, hence the test for at least
    // 8 bytes before the tag is put together, low byte first. The data is the measured blob
    // itself, not its description.
    for (const auto& e : tpm.events())
        if (e.event_type == 6 && e.index == 12 && e.event.size() >= 8)
            tagged.emplace_back(uint32_t{e.event[0]} | uint32_t{e.event[1]} << 8 | uint32_t{e.event[2]} << 16 |
                                    uint32_t{e.event[3]} << 24,
                                std::string(e.data.begin(), e.data.end()));
    std::vector<std::pair<uint32_t, std::string>> want = {
        {DTB_ADDON_EVENT_TAG_ID, std::string(dt_a.begin(), dt_a.end())},
        {UCODE_ADDON_EVENT_TAG_ID, "UB"}, {UCODE_ADDON_EVENT_TAG_ID, "UA"},
        {INITRD_ADDON_EVENT_TAG_ID, "IA"}, {INITRD_ADDON_EVENT_TAG_ID, "IB"},
    };
    // Comparing whole vectors checks the order and also that no further tagged event went to PCR
    // 12.
    EXPECT_EQ(tagged, want);
}

TEST_F(StubRun, FailuresBeforeTheHandOver)
{
    // Static, so the lambda below can use it without a capture and its address stays valid after
    // the setup returns.
    static uint8_t some_protocol;
    struct Case {
        const char* what;
        // Prepares the current firmware and returns the handle to run the stub with. That is the
        // usual image handle except in the last case, where the handle itself is what fails.
        std::function<EFI_HANDLE(fake_firmware::FakeFirmware&)> setup;
        EFI_STATUS status;
        const char* message;
    } cases[] = {
        {"no .ovlan section",
         [](fake_firmware::FakeFirmware& fw) {
             fw.images().set_self_image(test_pe::build({{".cmdline", bytes("x")}, {".initrd", bytes("y")}}));
             return fw.image_handle();
         },
         EFI_NOT_FOUND, "@find_sections: Image lacks .ovlan section.\r\n"},
        {"empty .ovlan section",
         [](fake_firmware::FakeFirmware& fw) {
             // A section that is there but has no content counts as missing, with the same status
             // and message as in the case above.
             fw.images().set_self_image(test_pe::build({{".ovlan", {}}, {".cmdline", bytes("x")}}));
             return fw.image_handle();
         },
         EFI_NOT_FOUND, "Image lacks .ovlan section."},
        {"own image is not a PE image",
         [](fake_firmware::FakeFirmware& fw) {
             fw.images().set_self_image(test_pe::build({{".text", {1}}}));
             // The image is loaded intact and damaged only afterwards, so the failure comes from
             // the stub's own look at its headers in memory.
             memset(fw.images().self_loaded_image()->ImageBase, 0, 2);  // no "MZ" any more
             return fw.image_handle();
         },
         EFI_LOAD_ERROR, "Unable to locate PE section table: Load error"},
        {"own optional header too small for its magic",
         [](fake_firmware::FakeFirmware& fw) {
             // The firmware loads no such image; its headers are damaged in memory, so that
             // the magic would be read from the first section's name.
             std::vector<Section> sections = {{"\x0b\x02", {1}}, {".ovlan", kernel_image()}};
             // With an optional header of size 0 the section table starts where the magic would
             // be. The first section's name, the bytes 0x0B 0x02, then reads as 0x020B, the PE32+
             // magic, so only a check of the header's size can refuse this image.
             fw.images().set_self_image(test_pe::build(sections));
             auto damaged = test_pe::build(sections, {.size_of_optional_header = 0});
             // Copies everything up to the section table and its two entries of 40 bytes each,
             // hence the 80. The section contents stay as they were loaded.
             memcpy(fw.images().self_loaded_image()->ImageBase, damaged.data(),
                    test_pe::section_table_offset(damaged) + 80);
             return fw.image_handle();
         },
         EFI_LOAD_ERROR, "@find_sections: Unable to locate PE section table: Load error\r\n"},
        {"kernel image's optional header too small for its image version",
         [](fake_firmware::FakeFirmware& fw) {
             // Two bytes of optional header hold the magic and nothing after it, so the image
             // version lies outside. The stub's own image is sound here, and the error comes from
             // the later step that executes .ovlan.
             auto kernel = test_pe::build({{".text", std::vector<uint8_t>(32, 0xCC)}, {".data", {1}}},
                                          {.size_of_optional_header = 2});
             fw.images().set_self_image(test_pe::build({{".ovlan", kernel}}));
             return fw.image_handle();
         },
         EFI_LOAD_ERROR, "@ovlan_exec: Bad kernel image: Load error\r\n"},
        {"profile of an image without profiles",
         [](fake_firmware::FakeFirmware& fw) {
             fw.images().set_self_image(test_pe::build({{".ovlan", kernel_image()}}));
             // Static because the protocol keeps the pointer and the stub reads it only after this
             // lambda has returned.
             static std::u16string options = std::u16string(u"@2 quiet") + u'\0';
             fw.images().self_loaded_image()->LoadOptions = options.data();
             fw.images().self_loaded_image()->LoadOptionsSize = static_cast<UINT32>(options.size() * 2);
             return fw.image_handle();
         },
         EFI_NOT_FOUND, "Unable to locate embedded per-profile PE sections: Not found"},
        {"no loaded-image protocol",
         [](fake_firmware::FakeFirmware& fw) {
             // A handle that carries only a text input protocol: asking it for the loaded-image
             // protocol gives EFI_UNSUPPORTED.
             return fw.protocols().add(nullptr, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &some_protocol);
         },
         EFI_UNSUPPORTED, "Error getting a LoadedImageProtocol handle: Unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The setup has to follow SetUp, as it changes the firmware that SetUp has just made.
        EFI_HANDLE image = c.setup(fw());
        Seen seen;
        kernel_records(fw(), &seen, EFI_SUCCESS);
        EXPECT_EQ(run(image), c.status);
        EXPECT_FALSE(seen.started);
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
        // Each failure is logged once, where it is found; the callers that pass the status up must
        // not add a message of their own.
        EXPECT_EQ(log_error_count, 1u);
    }
}

// Turns the little-endian UTF-16 bytes of an event into UTF-8 without its trailing NULs: 31 00 00
// 00 becomes "1".
std::string ucs2_text(const std::vector<uint8_t>& b)
{
    std::u16string s;
    // Testing i + 1 against the size skips an odd last byte and is also right for an empty vector,
    // where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        s += static_cast<char16_t>(b[i] | b[i + 1] << 8);
    while (!s.empty() && s.back() == u'\0')
        s.pop_back();
    return utf8(s);
}

// One event as (PCR, type, description): EV_IPL descriptions are their event data, tagged
// events show their tag and their data.
std::vector<std::string> events_of(const std::vector<fake_firmware::MeasuredEvent>& events)
{
    std::vector<std::string> out;
    for (const auto& e : events) {
        // For a tagged event the first 4 bytes are printed as a decimal number, the next 4 are
        // skipped and the rest is read as text. This needs at least 8 bytes in such an event.
        std::string text = e.event_type == EV_EVENT_TAG
                               ? testing::PrintToString(e.event[0] | e.event[1] << 8 | e.event[2] << 16 |
                                                        static_cast<uint32_t>(e.event[3]) << 24) +
                                     " " + ucs2_text(std::vector<uint8_t>(e.event.begin() + 8, e.event.end()))
                               : ucs2_text(e.event);
        out.push_back(std::to_string(e.index) + " " + text);
    }
    return out;
}

// What a boot with a TPM measures, in order, and announces: the profile, the sections of
// the base part with the profile over them, the caller's line, the SMBIOS extra.
TEST_F(StubRun, MeasuresAndAnnouncesWhatItMeasured)
{
    fw().module<fake_firmware::Tpm>().install();
    fw().module<fake_firmware::Smbios>().publish(
        fake_firmware::SmbiosBuilder().oem_strings({"io.korvane.stub.kernel-cmdline-extra=extra"}).build());
    // The base part is .ovlan, .cmdline and .pcrsig; profile 1 adds .initrd. No event is expected
    // for .pcrsig, and none for profile 0, which is not selected.
    set_image({
        {".ovlan", kernel_image()},
        {".cmdline", bytes("base")},
        {".pcrsig", bytes("{}")},
        {".profile", bytes("ID=0")},
        {".profile", bytes("ID=1")},
        {".initrd", bytes("one")},
    });
    // "@1 " selects the profile and is cut off; the rest replaces the built-in command line.
    set_load_options(std::u16string(u"@1 caller line") + u'\0');
    boot_volume_with_credentials();
    Seen seen;
    kernel_records(fw(), &seen, EFI_SUCCESS);

    EXPECT_EQ(run(image_handle()), EFI_SUCCESS);
    // The SMBIOS extra is appended to the caller's line with a space: 11 + 1 + 5 characters and
    // the NUL make 18.
    EXPECT_EQ(seen.options, std::u16string(u"caller line extra", 18));
    // Each section gives two events with the same description, so its name appears twice. The
    // replaced .cmdline is still measured into PCR 11, as part of the image, while what the caller
    // and the host add goes to PCR 12.
    EXPECT_EQ(events_of(fw().module<fake_firmware::Tpm>().events()),
              (std::vector<std::string>{"12 " + std::to_string(PROFILE_EVENT_TAG_ID) + " 1", "11 .ovlan", "11 .ovlan",
                                        "11 .cmdline", "11 .cmdline", "11 .initrd", "11 .initrd", "11 .profile",
                                        "11 .profile", "12 caller line", "12 extra", "12 Credentials initrd",
                                        "12 Global credentials initrd"}));
    auto text = [&](const char16_t* name) {
        return fw().variables().get_text(name, LOADER_INTERFACE_VENDOR_GUID).value_or(u"<none>");
    };
    EXPECT_EQ(text(u"StubPcrKernelImage"), u"11");
    EXPECT_EQ(text(u"StubPcrKernelParameters"), u"12");
    // The volume holds credentials but no system or configuration extensions, so neither PCR may
    // be announced.
    EXPECT_EQ(text(u"StubPcrInitRDSysExts"), u"<none>");
    EXPECT_EQ(text(u"StubPcrInitRDConfExts"), u"<none>");
    EXPECT_EQ(text(u"StubProfile"), u"1");
    EXPECT_NE(text(u"StubInfo"), u"<none>");
    EXPECT_NE(text(u"LoaderFirmwareInfo"), u"<none>");
}

TEST_F(StubRun, AnnouncesOnlyWhatWasReallyMeasured)
{
    // The last two members are the expected texts of StubPcrKernelImage and
    // StubPcrKernelParameters. A failed section measurement takes back only the first, a failed
    // measurement of the caller's line only the second.
    struct Case {
        const char* what;
        bool tpm;
        const char* fail;  // the failing HashLogExtendEvent, counted from 1, or none
        uint64_t nth;
        bool credentials;
        const char16_t* image_pcr;
        const char16_t* parameters_pcr;
    } cases[] = {
        {"no TPM", false, nullptr, 0, true, u"<none>", u"<none>"},
        {"a section measurement failed", true, "Tcg2.HashLogExtendEvent", 2, true, u"<none>", u"12"},
        {"the caller's line could not be measured", true, "Tcg2.HashLogExtendEvent", 5, true, u"11", u"<none>"},
        // An empty credentials archive measures nothing, which is final for PCR 12.
        {"no credentials", true, nullptr, 0, false, u"11", u"<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.tpm)
            fw().module<fake_firmware::Tpm>().install();
        if (c.credentials)
            boot_volume_with_credentials();
        // Calls 1 and 2 belong to .ovlan, 3 and 4 to .cmdline, and call 5 is the caller's line.
        // Failing call 2 thus hits a section and failing call 5 the parameters; the credentials
        // measured after it do not make up for the loss.
        if (c.fail)
            fw().calls().fail(c.fail, c.nth, EFI_DEVICE_ERROR);
        // Two sections (four measurements), then the caller's line.
        set_image({{".ovlan", kernel_image()}, {".cmdline", bytes("base")}});
        set_load_options(std::u16string(u"caller") + u'\0');
        Seen seen;
        kernel_records(fw(), &seen, EFI_SUCCESS);
        // A missing TPM or a failed measurement does not stop the boot; it shows only in the
        // variables.
        EXPECT_EQ(run(image_handle()), EFI_SUCCESS);
        EXPECT_EQ(seen.options, std::u16string(u"caller", 7));
        auto text = [&](const char16_t* name) {
            return fw().variables().get_text(name, LOADER_INTERFACE_VENDOR_GUID).value_or(u"<none>");
        };
        EXPECT_EQ(text(u"StubPcrKernelImage"), c.image_pcr);
        EXPECT_EQ(text(u"StubPcrKernelParameters"), c.parameters_pcr);
        // Profile 0 is announced even though this image has no .profile section.
        EXPECT_EQ(text(u"StubProfile"), u"0");
    }
}

// On a confidential VM the host's SMBIOS strings are not looked at.
TEST_F(StubRun, NoSmbiosExtraOnAConfidentialVm)
{
    fw().module<fake_firmware::Smbios>().publish(
        fake_firmware::SmbiosBuilder().oem_strings({"io.korvane.stub.kernel-cmdline-extra=extra"}).build());
    set_image({{".ovlan", kernel_image()}, {".cmdline", bytes("base")}});
    // Both passes use the same image and the same SMBIOS table, so the CPU state is the only
    // difference. The first pass proves that the extra does arrive on an ordinary machine.
    for (bool confidential : {false, true}) {
        SCOPED_TRACE(confidential);
        fake_cpu::reset();
        if (confidential) {
            fake_cpu::set_vendor("AuthenticAMD", 1);
            // The CPUID answers are keyed by leaf and subleaf. Leaf 0x80000000 reports the highest
            // extended leaf, here 0x8000001F, so that the leaf of that number counts as present.
            fake_cpu::state().cpuid[{1, 0}] = {0, 0, 1u << 31, 0};
            fake_cpu::state().cpuid[{0x80000000, 0}] = {0x8000001F, 0, 0, 0};
            fake_cpu::state().cpuid[{0x8000001F, 0}] = {2, 0, 0, 0};
            fake_cpu::state().msrs[0xC0010131] = 1;
        }
        Seen seen;
        kernel_records(fw(), &seen, EFI_SUCCESS);
        EXPECT_EQ(run(image_handle()), EFI_SUCCESS);
        EXPECT_EQ(seen.options, confidential ? std::u16string(u"base", 5) : std::u16string(u"base extra", 11));
    }
}

TEST_F(StubRun, EntrySeedsTheGuardAndPausesAfterErrors)
{
    // Cleared so that the checks below prove the entry point itself sets the three globals from
    // the system table it is given.
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;
    fw().images().set_self_image(test_pe::build({{".cmdline", bytes("no kernel")}}));
    // Kept for two reasons: the expected new value is computed from it, and it has to be put back
    // after the entry has changed it.
    uintptr_t guard = __security_cookie;

    EXPECT_EQ(stub_entry(image_handle(), system_table()), EFI_NOT_FOUND);
    EXPECT_EQ(ST, system_table());
    EXPECT_EQ(BS, boot_services());
    EXPECT_EQ(RT, runtime_services());
    // No RNG protocol: the guard is mixed with the load address.
    EXPECT_EQ(__security_cookie, guard ^ image_load_address());
    // The guard is global to the test process, so the old value is restored before anything else
    // runs.
    __security_cookie = guard;
    // One message ("Image lacks .ovlan section."): one pause at the end.
    ASSERT_FALSE(fw().events().stalls().empty());
    // Stall takes microseconds, so this is 2.5 seconds.
    EXPECT_EQ(fw().events().stalls().back(), 2500000u);
    // The pause has reset the count, so the same messages do not lead to a second pause.
    EXPECT_EQ(log_error_count, 0u);
}

// A console-control protocol in graphics mode, as firmware that drew a splash leaves it.
struct ConsoleControl {
    // The protocol given to the stub, the mode it currently reports, and every mode the stub has
    // asked for, in order.
    EFI_CONSOLE_CONTROL_PROTOCOL protocol;
    EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
    std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> set;
};
// The two callbacks ignore their protocol argument and find their state here, so a test must set
// this before the stub runs. It points to a local of that test and is of no use after it.
ConsoleControl* console_control;

EFI_STATUS EFIAPI cc_get_mode(EFI_CONSOLE_CONTROL_PROTOCOL*, EFI_CONSOLE_CONTROL_SCREEN_MODE* mode, BOOLEAN* uga,
                              BOOLEAN* locked)
{
    *mode = console_control->mode;
    *uga = true;
    *locked = false;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_set_mode(EFI_CONSOLE_CONTROL_PROTOCOL*, EFI_CONSOLE_CONTROL_SCREEN_MODE mode)
{
    // Changes the reported mode as real firmware would and also records the request, so that a
    // repeated or needless switch shows up.
    console_control->mode = mode;
    console_control->set.push_back(mode);
    return EFI_SUCCESS;
}

TEST_F(StubRun, ConsoleBackInTextModeAfterTheKernelReturns)
{
    // The third protocol entry stays null: the run has to get by with reading and setting the
    // mode.
    ConsoleControl cc{{cc_get_mode, cc_set_mode, nullptr}, EfiConsoleControlScreenGraphics, {}};
    console_control = &cc;
    fw().protocols().add(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &cc.protocol);
    set_image({{".ovlan", kernel_image()}, {".initrd", bytes("a")}, {".ucode", bytes("b")}});
    Seen seen;
    kernel_records(fw(), &seen, EFI_ABORTED);

    EXPECT_EQ(run(image_handle()), EFI_ABORTED);
    // Exactly one switch, to text mode; a second request would make the vector longer.
    EXPECT_EQ(cc.set, std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{EfiConsoleControlScreenText});
    // The kernel's failure was logged and shown for 2.5 s before the screen changed.
    EXPECT_EQ(fw().events().stalls().back(), 2500000u);
}

TEST_F(StubRun, AllocationFailureHalts)
{
    set_image({{".ovlan", kernel_image()}, {".cmdline", bytes("quiet")}});
    // The exit happens in a child process, so the allocation failures set up there do not reach
    // this process or the fixture's checks. exit_on_halt comes first, because it turns the stub's
    // halt into an exit with a code that the test can wait for.
    EXPECT_EXIT(
        {
            exit_on_halt();
            fw().calls().fail_every("AllocatePool", EFI_OUT_OF_RESOURCES);
            run(image_handle());
        },
        testing::ExitedWithCode(HALT_EXIT_CODE),
        "korvane-boot: Assertion 'BS->AllocatePool\\(EfiLoaderData, size, &p\\) == EFI_SUCCESS' failed at "
        "util.cpp:[0-9]+@xmalloc, halting.");
}

using Initrds = StubTest;

TEST_F(Initrds, CombinePadsEachViewToFourBytes)
{
    // Neither length is a multiple of 4: 5 bytes take up 8 and 3 take up 4, so the joined size is
    // 12, padding after the last view included.
    uint8_t a[5] = {1, 2, 3, 4, 5}, b[3] = {6, 7, 8};
    iovec views[] = {{a, 5}, {b, 3}};
    Pages pages;
    size_t size = 0;
    ASSERT_EQ(combine_initrds(views, 2, &pages, &size), EFI_SUCCESS);
    ASSERT_EQ(size, 12u);
    EXPECT_EQ(pages.n_pages(), 1u);
    EXPECT_LT(pages.addr(), uint64_t{1} << 32);
    const uint8_t want[12] = {1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 0};
    EXPECT_EQ(memcmp(pages.ptr(), want, 12), 0);
}

TEST_F(Initrds, CombineFallsBackWhenPagesBelow4GiBAreRefused)
{
    // Below 4 GiB first, then anywhere, then through the allocator that halts.
    uint8_t a[5] = {1, 2, 3, 4, 5}, b[3] = {6, 7, 8};
    iovec views[] = {{a, 5}, {b, 3}};
    const uint8_t want[12] = {1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 0};
    // With one refusal the second attempt succeeds, with two the third does. The result has to be
    // the same in both cases, only its address may differ.
    for (uint64_t refusals : {1, 2}) {
        SCOPED_TRACE(refusals);
        TearDown();
        SetUp();
        for (uint64_t i = 1; i <= refusals; i++)
            fw().calls().fail("AllocatePages", i, EFI_OUT_OF_RESOURCES);
        Pages pages;
        size_t size = 0;
        ASSERT_EQ(combine_initrds(views, 2, &pages, &size), EFI_SUCCESS);
        // Refused calls are counted too, so this shows that no attempt was skipped or repeated.
        EXPECT_EQ(fw().calls().count("AllocatePages"), refusals + 1);
        ASSERT_EQ(size, 12u);
        EXPECT_EQ(pages.n_pages(), 1u);
        EXPECT_EQ(memcmp(pages.ptr(), want, 12), 0);
    }
    // When the last attempt is refused as well, no status comes back: the allocating helper
    // asserts and the stub halts.
    EXPECT_EXIT(
        {
            exit_on_halt();
            fw().calls().fail_every("AllocatePages", EFI_OUT_OF_RESOURCES);
            Pages pages;
            size_t size;
            combine_initrds(views, 2, &pages, &size);
        },
        testing::ExitedWithCode(HALT_EXIT_CODE),
        "korvane-boot: Assertion 'BS->AllocatePages\\(type, memory_type, n_pages, &addr\\) == EFI_SUCCESS' failed at "
        "util.cpp:[0-9]+@xmalloc_pages, halting.");
}

TEST_F(Initrds, CombineRefusesSizesThatOverflow)
{
    // Only the address is real. The lengths below are far larger than this array, so the sizes
    // must be refused before a byte is copied.
    uint8_t a[1] = {1};
    // SIZE_MAX - 1 is 2^64 - 2, which rounds up to 2^64. Two lengths of 2^63 are aligned but add
    // up to 2^64. SIZE_MAX - 7 is 2^64 - 8, already a multiple of 4, and overflows only when it is
    // rounded up to whole pages.
    struct Case {
        const char* what;
        std::vector<iovec> views;
    } cases[] = {
        {"one length that rounds past 2^64", {{a, SIZE_MAX - 1}}},
        {"a sum that passes 2^64", {{a, SIZE_MAX / 2 + 1}, {a, SIZE_MAX / 2 + 1}}},
        {"a page count that passes 2^64", {{a, SIZE_MAX - 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pages pages;
        // An arbitrary value that must still be there afterwards: on failure the output is left
        // alone.
        size_t size = 7;
        EXPECT_EQ(combine_initrds(c.views.data(), c.views.size(), &pages, &size), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(size, 7u);
    }
    EXPECT_EQ(fw().calls().count("AllocatePages"), 0u);
}

TEST_F(Initrds, CombinedInitrdIsNoneTheOneViewOrTheJoinedPages)
{
    uint8_t a[5] = {1, 2, 3, 4, 5};
    struct Case {
        const char* what;
        size_t n_views;
        bool joined;
    } cases[] = {
        {"no view: no initrd", 0, false},
        {"one view: handed over as it is", 1, false},
        {"two views: joined, and the generated slots freed at once", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // One slot views memory that is not from the allocator, as a section of the image would
        // be, and the other owns an allocated block, as generated initrds do. Freeing must tell
        // them apart.
        InitrdSlots slots;
        slots.slots[INITRD_BASE] = {a, 5};
        slots.slots[INITRD_OSREL] = {xmalloc(3), 3};
        memset(slots.slots[INITRD_OSREL].iov_base, 9, 3);
        iovec views[] = {slots.slots[INITRD_BASE], slots.slots[INITRD_OSREL]};
        Pages pages;
        // Preset to a wrong but valid view, so the case without views has to clear it and the case
        // with one view has to replace its length of 1 by 5.
        iovec initrd = {a, 1};
        ASSERT_EQ(settle_combined_initrd(views, c.n_views, slots.slots, &pages, &initrd), EFI_SUCCESS);
        if (c.n_views == 0)
            EXPECT_FALSE(iovec_is_set(initrd));
        if (c.n_views == 1) {
            EXPECT_EQ(initrd.iov_base, a);
            EXPECT_EQ(initrd.iov_len, 5u);
        }
        EXPECT_EQ(pages.n_pages(), c.joined ? 1u : 0u);
        if (c.joined) {
            const uint8_t want[12] = {1, 2, 3, 4, 5, 0, 0, 0, 9, 9, 9, 0};
            ASSERT_EQ(initrd.iov_len, 12u);
            EXPECT_EQ(initrd.iov_base, pages.ptr());
            EXPECT_EQ(memcmp(initrd.iov_base, want, 12), 0);
        }
        // Once the bytes are copied into the joined pages the generated slot is no longer needed
        // and is freed. Without a copy the view handed over may still point into it, so it has to
        // stay.
        EXPECT_EQ(slots.slots[INITRD_OSREL].iov_base == nullptr, c.joined);
        EXPECT_EQ(slots.slots[INITRD_BASE].iov_base, a) << "the image's view stays";
    }
}

// Views into one buffer, told apart by their offsets: the slots .ucode (0) and .initrd
// (1), two microcode addons u1 (10) and u2 (11), three initrd addons i1 (12), an empty
// i2 and i3 (13).
struct InitrdParts {
    uint8_t bytes[16] = {};
    iovec slots[_INITRD_MAX] = {};
    named_addon ucode[2] = {{const_cast<char16_t*>(u"u1"), view(10)}, {const_cast<char16_t*>(u"u2"), view(11)}};
    named_addon initrd[3] = {{const_cast<char16_t*>(u"i1"), view(12)}, {const_cast<char16_t*>(u"i2"), iovec{}},
                             {const_cast<char16_t*>(u"i3"), view(13)}};

    // Just the two slots that come from the image are filled; a test adds generated ones as it
    // needs them.
    InitrdParts()
    {
        slots[INITRD_UCODE] = view(0);
        slots[INITRD_BASE] = view(1);
    }
    iovec view(size_t i) { return iovec{bytes + i, i + 1}; }
    // The offsets of the views build_all_initrds hands back, in its order.
    std::vector<size_t> order(int* parameters_measured)
    {
        size_t n = 0;
        iovec* all = build_all_initrds(slots, ucode, 2, initrd, 3, parameters_measured, &n);
        std::vector<size_t> out;
        for (size_t i = 0; i < n; i++)
            out.push_back(static_cast<uint8_t*>(all[i].iov_base) - bytes);
        // The returned array belongs to the caller and is freed here. The views in it point into
        // bytes and must not be freed.
        BS->FreePool(all);
        return out;
    }
};

TEST_F(Initrds, FinalOrderOfSlotsAndAddons)
{
    InitrdParts p;
    p.slots[INITRD_SYSEXT] = p.view(4);
    p.slots[INITRD_OSREL] = iovec{nullptr, 5};  // not set: no base
    p.slots[INITRD_PROFILE] = p.view(9);
    // -1 means not yet decided, so the 0 expected below must have been written by the call.
    int parameters_measured = -1;
    // The microcode addons come last found first (11, 10), then the slots (0, 1, 4, 9), then the
    // initrd addons (12, 13). INITRD_OSREL drops out for its null base in spite of its length, and
    // i2 because it is empty.
    EXPECT_EQ(p.order(&parameters_measured), (std::vector<size_t>{11, 10, 0, 1, 4, 9, 12, 13}));
    // Nothing was measured (no TPM), which is final.
    EXPECT_EQ(parameters_measured, 0);
}

// A failed measurement ends its own loop, with its message, and only that: neither the
// addon nor those after it in that loop reach the kernel, and the other loop and the
// slots go on. The extensions, in order: u2, u1 (last found first), i1, i2, i3.
TEST_F(Initrds, AFailedAddonMeasurementEndsItsLoop)
{
    // The number counts extensions from 1. The empty i2 is measured too, as the fourth, which is
    // why i3 is the fifth. If the first one fails, u2 is lost and u1 with it, while i1 and i3
    // still arrive.
    struct Case {
        uint64_t failing;
        std::vector<size_t> order;
        const char* message;
    } cases[] = {
        {1, {0, 1, 12, 13}, "Unable to extend PCR 12 with UCODE addon 'u2': Device error"},
        {2, {11, 0, 1, 12, 13}, "Unable to extend PCR 12 with UCODE addon 'u1': Device error"},
        {3, {11, 10, 0, 1}, "Unable to extend PCR 12 with INITRD addon 'i1': Device error"},
        {5, {11, 10, 0, 1, 12}, "Unable to extend PCR 12 with INITRD addon 'i3': Device error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        TearDown();
        SetUp();
        // Without a TPM there would be no extension to fail, and all the addons would be kept.
        fw().module<fake_firmware::Tpm>().install();
        fw().calls().fail("Tcg2.HashLogExtendEvent", c.failing, EFI_DEVICE_ERROR);
        InitrdParts p;
        int parameters_measured = -1;
        EXPECT_EQ(p.order(&parameters_measured), c.order);
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
        EXPECT_EQ(log_error_count, 1u);
    }
}

TEST_F(Initrds, FreeingSlotsAndAddonsTwiceIsHarmless)
{
    iovec slots[_INITRD_MAX] = {};
    uint8_t section[4];
    slots[INITRD_BASE] = {section, 4};
    // The slots from INITRD_CREDENTIAL on own their memory. The one set above views an array on
    // the stack, which must never reach the allocator.
    for (size_t i = INITRD_CREDENTIAL; i < _INITRD_MAX; i++)
        slots[i] = {xmalloc(8), 8};
    initrds_free(slots);
    // The first call has to null what it freed, or this one would free the same blocks again.
    initrds_free(slots);
    EXPECT_EQ(slots[INITRD_BASE].iov_base, section);
    EXPECT_EQ(slots[INITRD_PCRSIG].iov_base, nullptr);

    // The array, each name and each blob are separate allocations, and the one call below has to
    // release them all.
    auto* addons = static_cast<named_addon*>(xmalloc(2 * sizeof(named_addon)));
    for (int i = 0; i < 2; i++)
        addons[i] = {static_cast<char16_t*>(xmalloc(4)), {xmalloc(16), 16}};
    named_addon_free_many(addons, 2);
    named_addon_free_many(nullptr, 0);
}

TEST(MeasuredFlags, CombineAlgebra)
{
    // -1 is undecided and takes the first result as it is. After that the flag stays 1 only as
    // long as every result is true, and once it is 0 nothing raises it again.
    struct Case {
        int flag;
        bool measured;
        int want;
    } cases[] = {
        {-1, true, 1}, {-1, false, 0}, {1, true, 1}, {1, false, 0}, {0, true, 0}, {0, false, 0},
    };
    for (const auto& c : cases) {
        // The function changes the flag in place, so it works on a copy and the case's own value
        // stays for the failure message.
        int flag = c.flag;
        combine_measured_flag(&flag, c.measured);
        EXPECT_EQ(flag, c.want) << c.flag << " " << c.measured;
    }
}

}  // namespace
