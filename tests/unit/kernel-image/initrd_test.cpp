// The initrd: from the LoadFile2 provider on the initrd media device path, or
// from the files "initrd=" options name; its measurement into PCR 9 and the
// configuration table that says where it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <efi/guids.h>
#include <efi/protocols/device_path.h>
#include <efi/protocols/load_file.h>
#include <efi/protocols/simple_file_system.h>
#include <efi/tcg_event_log.h>
#include <fake_firmware/cc_measurement.h>
#include <fake_firmware/device_path.h>
#include <fake_firmware/file_system.h>
#include <fake_firmware/sweep.h>
#include <fake_firmware/tcg2.h>

#include "firmware.h"
#include "helpers.h"
#include "initrd.h"
#include "options.h"
#include "page_end.h"
#include "stub_state.h"
#include "text_to_device_path.h"

namespace {

using fake_firmware::DevicePath;
using fake_firmware::FakeFirmware;
using fake_firmware::FileSystems;
using fake_firmware::InMemoryFileSystem;

constexpr uint64_t NO_LIMIT = ~static_cast<uint64_t>(0);
// The last address below 2 GiB. Loads try to stay under it first and may then go up to the hard
// limit.
constexpr uint64_t SOFT_LIMIT = 0x7FFFFFFF;
// Both hard-drive paths carry this signature, so the two volumes differ in their PCI node,
// partition number and start, not in the GUID.
constexpr EFI_GUID PART2_GUID = efi_guid("8a9d1b4e-52f0-4c61-9e0a-3f6d2b7c1e55");
constexpr EFI_GUID OTHER_MEDIA_GUID = efi_guid("0d4c7e2a-91b3-4f5e-a6d8-2c1b9e7f3a40");

// The i >> 8 term keeps the bytes from repeating every 256: with seed 1, byte 0 is 1 but byte 256
// is 2. Data copied to an offset that is wrong by a whole block is therefore noticed.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// A LoadFile2 provider on the initrd media device path, as a loader installs it.
class InitrdProvider {
public:
    // self_ keeps the address of this object, so a provider must not be copied or moved once it is
    // built.
    explicit InitrdProvider(std::vector<uint8_t> data) : data_(std::move(data)) { self_.owner = this; }
    // The device path and the protocol go on the same handle, which is how a search by path ends
    // at this LoadFile2. The firmware keeps a pointer into this object, so the object must live as
    // long as loads can happen.
    void install(FakeFirmware& fw)
    {
        EFI_HANDLE h = fw.protocols().add_device_path(nullptr, DevicePath().vendor_media(OVLAN_EFI_INITRD_MEDIA_GUID));
        fw.protocols().add(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &self_.protocol);
    }
    // The answer to a call without a buffer, or with one that is too small. EFI_BUFFER_TOO_SMALL
    // is the normal way to say "come back with this much room"; a test sets another status to
    // break the probe.
    EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
    EFI_STATUS load_status = EFI_SUCCESS;
    // The size the probe announces and the length the load reports, when
    // they are not the data's.
    std::optional<size_t> announced;
    std::optional<size_t> reported;
    // Counts each entry, refused ones too. A normal load makes two: one for the size, one for the
    // data.
    unsigned calls = 0;

private:
    // Answers in two steps. A call without enough room gets the announced size and probe_status; a
    // call with enough room gets load_status or the data.
    static EFI_STATUS EFIAPI load(EFI_LOAD_FILE2_PROTOCOL* self, const EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN policy,
                                  UINTN* size, VOID* buffer)
    {
        InitrdProvider& p = *reinterpret_cast<Self*>(self)->owner;
        p.calls++;
        // LoadFile2 is not meant for boot selection, so a caller that sets the boot policy is
        // turned away before any size is given.
        if (policy)
            return EFI_UNSUPPORTED;
        size_t announced = p.announced.value_or(p.data_.size());
        if (!buffer || *size < announced) {
            *size = announced;
            return p.probe_status;
        }
        // Checked only after the size step, so a provider set to fail here still announces its
        // size and the caller has already allocated its buffer.
        if (p.load_status != EFI_SUCCESS)
            return p.load_status;
        // The copy stays within the caller's buffer even when the reported length does not. With
        // 9000 bytes of data, 4096 announced and a 4096-byte buffer, 4096 bytes are written while
        // 9000 can be reported.
        size_t written = std::min(p.data_.size(), static_cast<size_t>(*size));
        memcpy(buffer, p.data_.data(), written);
        *size = p.reported.value_or(written);
        return EFI_SUCCESS;
    }
    // protocol must stay the first member: load gets a pointer to it and casts that to Self to
    // reach the owner.
    struct Self {
        EFI_LOAD_FILE2_PROTOCOL protocol{load};
        InitrdProvider* owner;
    };
    std::vector<uint8_t> data_;
    Self self_;
};

// A volume whose one file says it holds info_size bytes, and whose reads
// misbehave as asked.
class LyingVolume {
public:
    enum class Read { nothing, more_than_asked };
    // The callbacks find their volume through the static current pointer, so only one LyingVolume
    // may exist at a time.
    LyingVolume(uint64_t info_size, Read read) : info_size_(info_size), read_(read) { current = this; }
    ~LyingVolume() { current = nullptr; }
    EFI_HANDLE install(FakeFirmware& fw)
    {
        EFI_HANDLE h = fw.protocols().add_device_path(nullptr, DevicePath().pci(3, 0));
        return fw.protocols().add(h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &sfs_);
    }
    // Goes up for the root and for the file and down at each close, so 0 after a load means that
    // every handle was given back.
    int open = 0;

private:
    static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL** root)
    {
        current->open++;
        *root = &current->root_;
        return EFI_SUCCESS;
    }
    // The name is ignored: whatever path the options give, the same file opens.
    static EFI_STATUS EFIAPI open_file(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL** file, const CHAR16*, UINT64, UINT64)
    {
        current->open++;
        *file = &current->file_;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL*)
    {
        current->open--;
        return EFI_SUCCESS;
    }
    // Everything but the two sizes is zeroed. FileSize is only a claim, since no data stands
    // behind it.
    static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN* size, VOID* buffer)
    {
        if (*size < sizeof(EFI_FILE_INFO))
            return EFI_BUFFER_TOO_SMALL;
        auto* info = static_cast<EFI_FILE_INFO*>(buffer);
        memset(info, 0, sizeof *info);
        info->Size = sizeof *info;
        info->FileSize = current->info_size_;
        return EFI_SUCCESS;
    }
    // Reports success in both modes and leaves the buffer alone, so only the returned size can
    // tell the caller that something is wrong: 0, or one byte more than it asked for.
    static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL*, UINTN* size, VOID*)
    {
        *size = current->read_ == Read::nothing ? 0 : *size + 1;
        return EFI_SUCCESS;
    }
    static inline LyingVolume* current = nullptr;
    uint64_t info_size_;
    Read read_;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL sfs_{0x00010000, open_volume};
    EFI_FILE_PROTOCOL root_{0x00010000, open_file, close};
    // The values follow the member order of the protocol. Slots left null are calls a load is not
    // expected to make; one that did would crash the test.
    EFI_FILE_PROTOCOL file_{0x00010000, nullptr, close, nullptr, read, nullptr, nullptr, nullptr, get_info};
};

// The fixture gives the loader an image on its own volume, a text-to-path protocol and an options
// string. Tests either go through load, which covers provider, files, measurement and table, or
// call initrd_load_from_files directly and free the pages themselves.
class Initrd : public StubFirmwareTest {
protected:
    void SetUp() override
    {
        StubFirmwareTest::SetUp();
        // The image's DeviceHandle is this volume, so file names without a partition in front are
        // looked up here.
        esp = &fw().module<FileSystems>().create(DevicePath().pci(1, 0).hard_drive(1, 2048, 0x10000, PART2_GUID));
        fw().loaded_image()->DeviceHandle = esp->handle();
        text.install(fw());
    }
    // The options end a readable page, without a NUL: nothing may read past them.
    void options(const std::u16string& line)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(line.data());
        // Replacing the page drops the earlier one, so LoadOptions and its size are set again
        // straight after. A test may call this many times.
        options_ = std::make_unique<PageEnd>(std::vector<uint8_t>(p, p + line.size() * sizeof(char16_t)));
        fw().loaded_image()->LoadOptions = options_->data();
        // The size counts bytes, not characters: "initrd=//" has 9 characters and gives 18.
        fw().loaded_image()->LoadOptionsSize = static_cast<UINT32>(line.size() * sizeof(char16_t));
    }
    struct Loaded {
        EFI_STATUS status;
        initrd_table* table = nullptr;
        std::vector<uint8_t> bytes;
    };
    // initrd_load on the PE path; what it installed passes on to the kernel.
    Loaded load(const EFI_LOADED_IMAGE_PROTOCOL* image, uint64_t soft = SOFT_LIMIT)
    {
        Loaded out{};
        out.status = initrd_load(stub, image, soft, NO_LIMIT, &out.table);
        auto* installed = static_cast<initrd_table*>(fw().configuration_table(OVLAN_EFI_INITRD_MEDIA_GUID));
        // Holds for failures too: with no table returned, none may be installed in the firmware
        // either.
        EXPECT_EQ(installed, out.table);
        if (out.table) {
            const auto* p = reinterpret_cast<const uint8_t*>(out.table->base);
            // The bytes are copied before the pages are handed over, so tests can compare them
            // without touching memory that now belongs to the kernel.
            out.bytes.assign(p, p + out.table->size);
            // An empty initrd has no pages to hand over, only the table.
            if (out.table->size)
                fw().memory().hand_over(p);
            fw().memory().hand_over(out.table);
        }
        return out;
    }
    Loaded load() { return load(fw().loaded_image()); }
    std::string console() { return fw().con_out().text(); }

    // The options the steps are handed.
    stub_options stub{};
    InMemoryFileSystem* esp = nullptr;
    TextToDevicePath text;
    std::unique_ptr<PageEnd> options_;
};

TEST_F(Initrd, TheProviderIsTakenAndFileOptionsAreNotLookedAt)
{
    InitrdProvider provider(pattern(10000, 1));
    provider.install(fw());
    esp->add_file(u"\\a.img", pattern(100, 2));
    options(u"initrd=\\a.img");
    // The "Loaded initrd" and "Measured" lines show up only at a raised log level; tests that
    // leave the level alone see just warnings and errors.
    stub_log_level_set(7);
    Loaded got = load();
    ASSERT_EQ(got.status, EFI_SUCCESS);
    ASSERT_NE(got.table, nullptr);
    EXPECT_EQ(got.bytes, pattern(10000, 1));
    EXPECT_EQ(provider.calls, 2u);
    // No path was converted, so the initrd= option was not even parsed, although its file exists
    // and could have been loaded.
    EXPECT_EQ(text.calls, 0u);
    const fake_firmware::Allocation* pages = fw().memory().find(reinterpret_cast<void*>(got.table->base));
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->type, static_cast<UINT32>(EfiLoaderData));
    EXPECT_EQ(fw().memory().find(got.table)->type, static_cast<UINT32>(EfiLoaderData));
    EXPECT_EQ(console(), "EFI stub: Loaded initrd from OVLAN_EFI_INITRD_MEDIA_GUID device path\r\n");
}

TEST_F(Initrd, OutcomesOfEachWay)
{
    // printed is the whole console output, so an unexpected line fails the case too. Statuses are
    // printed with the top error bit set: EFI_NOT_FOUND is 14 and appears as 0x800000000000000e,
    // EFI_LOAD_ERROR is 1.
    struct Case {
        const char* name;
        bool provider = false;
        EFI_STATUS probe = EFI_BUFFER_TOO_SMALL;
        EFI_STATUS load = EFI_SUCCESS;
        const char16_t* options = u"";
        bool noinitrd = false;
        bool handover = false;     // no loaded image
        EFI_STATUS want;
        bool table = false;
        std::string printed;
    } cases[] = {
        {.name = "no provider, no loaded image", .handover = true, .want = EFI_SUCCESS},
        {.name = "no provider, no option", .options = u"quiet", .want = EFI_SUCCESS},
        {.name = "noinitrd with a provider", .provider = true, .noinitrd = true, .want = EFI_SUCCESS},
        {.name = "noinitrd with files", .options = u"initrd=\\a.img", .noinitrd = true, .want = EFI_SUCCESS},
        {.name = "only empty files", .options = u"initrd=\\empty.img initrd=\\empty.img initrd=/", .want = EFI_SUCCESS},
        {.name = "size probe that does not ask for a buffer", .provider = true, .probe = EFI_SUCCESS,
         .want = EFI_LOAD_ERROR, .printed = "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"},
        {.name = "provider that fails the load", .provider = true, .load = EFI_DEVICE_ERROR, .want = EFI_LOAD_ERROR,
         .printed = "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"},
        {.name = "missing file", .options = u"initrd=\\a.img initrd=\\missing.img", .want = EFI_NOT_FOUND,
         .printed = "EFI stub: ERROR: Failed to open file: missing.img\r\n"
                    "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n"},
        {.name = "one file", .options = u"initrd=\\a.img", .want = EFI_SUCCESS, .table = true,
         .printed = "EFI stub: Loaded initrd from command line option\r\n"},
        {.name = "provider", .provider = true, .want = EFI_SUCCESS, .table = true,
         .printed = "EFI stub: Loaded initrd from OVLAN_EFI_INITRD_MEDIA_GUID device path\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets fresh firmware, or providers, files and the configuration table of the
        // case before would still be there. The calls stay paired with the ones the test framework
        // makes around the body.
        TearDown();
        SetUp();
        esp->add_file(u"\\a.img", pattern(3000, 3));
        esp->add_file(u"\\empty.img", std::vector<uint8_t>{});
        InitrdProvider provider(pattern(5000, 4));
        provider.probe_status = c.probe;
        provider.load_status = c.load;
        if (c.provider)
            provider.install(fw());
        options(c.options);
        // Set in every case, because stub belongs to the fixture and SetUp does not put it back.
        stub.noinitrd = c.noinitrd;
        stub_log_level_set(7);
        // Without a loaded image there are no options to read, so only a provider could supply an
        // initrd; having none is a success without a table.
        Loaded got = load(c.handover ? nullptr : fw().loaded_image());
        EXPECT_EQ(got.status, c.want);
        EXPECT_EQ(got.table != nullptr, c.table);
        EXPECT_EQ(fw().configuration_table(OVLAN_EFI_INITRD_MEDIA_GUID) != nullptr, c.table);
        EXPECT_EQ(console(), c.printed);
    }
}

// The initrd is the length the provider reports having written, never more
// than it announced.
TEST_F(Initrd, TheProvidersReturnedLengthIsTheInitrd)
{
    // An empty optional keeps the provider honest. In the second case 20487 bytes are announced,
    // which takes 6 pages, but 5000 arrive and fill 2, so the other 4 must go back. In the third,
    // 9000 reported against 4096 announced must fail.
    struct Case {
        const char* name;
        size_t data;
        std::optional<size_t> announced, reported;
        EFI_STATUS want;
        size_t size;
    } cases[] = {
        {"as announced", 5000, {}, {}, EFI_SUCCESS, 5000},
        {"less than announced", 5000, 5 * 4096 + 7, {}, EFI_SUCCESS, 5000},
        {"more than announced", 9000, 4096, 9000, EFI_LOAD_ERROR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        InitrdProvider provider(pattern(c.data, 4));
        provider.announced = c.announced;
        provider.reported = c.reported;
        provider.install(fw());
        Loaded got = load();
        EXPECT_EQ(got.status, c.want);
        if (c.want != EFI_SUCCESS) {
            EXPECT_EQ(got.table, nullptr);
            EXPECT_TRUE(fw().memory().live().empty()) << "the pages are given back";
            continue;
        }
        ASSERT_NE(got.table, nullptr);
        ASSERT_EQ(got.bytes.size(), c.size);
        EXPECT_EQ(got.bytes, pattern(c.size, 4));
        // Only the pages the initrd fills pass to the kernel.
        EXPECT_EQ(fw().memory().find(reinterpret_cast<void*>(got.table->base))->size, size_to_pages(c.size) * 4096);
    }
}

TEST_F(Initrd, AProviderWhosePagesCannotBeHadIsAFailureNotAFallback)
{
    InitrdProvider provider(pattern(5000, 1));
    provider.install(fw());
    esp->add_file(u"\\a.img", pattern(100, 2));
    options(u"initrd=\\a.img");
    // Fails the first page allocation, which comes after the provider has given its size.
    // EFI_NOT_FOUND could also be taken to mean that no provider exists, so the test checks that
    // the files were left alone.
    fw().calls().fail("AllocatePages", 1, EFI_NOT_FOUND);
    Loaded got = load();
    EXPECT_EQ(got.status, EFI_NOT_FOUND);
    EXPECT_EQ(got.table, nullptr);
    EXPECT_EQ(text.calls, 0u) << "the files are no stand-in for the provider's initrd";
}

TEST_F(Initrd, FilesAreJoinedInOptionOrder)
{
    // The counts follow from 4096-byte pages. 5000 bytes take 2 pages, or 8192 bytes, so 3000 more
    // fit, while 4000 more make 9000 and need a new 3-page buffer; the old one is copied and
    // freed. For 100, 100 and 5000 the single first page holds 200 bytes and the third file forces
    // the move.
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        uint64_t allocations, frees;
    } cases[] = {
        {"b fits the pages a got", {5000, 3000}, 1, 0},
        {"b needs a third page", {5000, 4000}, 2, 1},
        // The third file grows the buffer after b was read into the pages a got.
        {"the buffer grows after two files", {100, 100, 5000}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::u16string line = u"quiet";
        std::vector<uint8_t> want;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            std::u16string name = u"\\f" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".img";
            // A different seed for each file (10, 20, 30) makes files joined in the wrong order
            // visible.
            std::vector<uint8_t> bytes = pattern(c.sizes[i], static_cast<uint8_t>(10 * (i + 1)));
            esp->add_file(name, bytes);
            // Odd files are named with a slash and even ones with a backslash, so both spellings
            // are mixed in one line: "quiet initrd=\f0.img initrd=/f1.img".
            line += (i % 2 ? u" initrd=/" : u" initrd=\\") + name.substr(1);
            want.insert(want.end(), bytes.begin(), bytes.end());
        }
        options(line);
        EFI_PHYSICAL_ADDRESS base = 0;
        uint64_t size = 0;
        // 14 is the length of u"initrd=" in bytes: 7 characters of 2 bytes, without the NUL.
        EFI_STATUS status =
            initrd_load_from_files(stub, fw().loaded_image(), u"initrd=", 14, SOFT_LIMIT, NO_LIMIT, &base, &size);
        ASSERT_EQ(status, EFI_SUCCESS);
        ASSERT_EQ(size, want.size());
        const auto* got = reinterpret_cast<const uint8_t*>(base);
        // Looks for the first differing byte instead of comparing vectors, so a failure prints one
        // offset and not thousands of values. If nothing differs, the offset equals the full size.
        size_t first_wrong = std::mismatch(want.begin(), want.end(), got).first - want.begin();
        EXPECT_EQ(first_wrong, want.size()) << "first wrong byte at offset " << first_wrong;
        EXPECT_EQ(fw().calls().count("AllocatePages"), c.allocations);
        EXPECT_EQ(fw().calls().count("FreePages"), c.frees);
        EXPECT_EQ(fw().memory().find(reinterpret_cast<void*>(base))->size, size_to_pages(size) * 4096);
        // A direct call installs no table and hands nothing to the kernel, so the pages are still
        // the test's to free.
        pages_free(size, base);
    }
}

TEST_F(Initrd, PathsAndTheVolumesTheyName)
{
    auto& part2 = fw().module<FileSystems>().create(DevicePath().pci(2, 0).hard_drive(2, 4096, 0x10000, PART2_GUID));
    DevicePath part2_path = DevicePath().pci(2, 0).hard_drive(2, 4096, 0x10000, PART2_GUID);
    // Makes the text "Part2" convert to the second volume's path. Part2Vendor adds a vendor media
    // node behind the partition, which is type 4, subtype 3 in the warning; a bare Part2 leaves
    // only the end node, 7f, ff.
    text.name(u"Part2", part2_path);
    text.name(u"Part2Vendor", DevicePath(part2_path).vendor_media(OTHER_MEDIA_GUID));
    esp->add_file(u"\\EFI\\x.img", pattern(700, 1));
    // The same name as on the image's volume but another size and seed, so the loaded bytes tell
    // which volume was opened.
    part2.add_file(u"\\EFI\\x.img", pattern(900, 2));
    part2.add_file(u"\\top.img", pattern(300, 3));

    struct Case {
        const char* name;
        const char16_t* options;
        EFI_STATUS want;
        std::vector<uint8_t> bytes;
        std::string printed;
    } cases[] = {
        {"leading slashes are skipped, the others turned", u"initrd=//EFI/x.img", EFI_SUCCESS, pattern(700, 1)},
        {"backslashes", u"initrd=\\EFI\\x.img", EFI_SUCCESS, pattern(700, 1)},
        {"the option inside another value", u"root=x,initrd=EFI\\x.img", EFI_SUCCESS, pattern(700, 1)},
        {"a partition and one file node", u"initrd=Part2/\\EFI\\x.img", EFI_SUCCESS, pattern(900, 2)},
        {"a partition and several file nodes, joined", u"initrd=Part2/EFI/x.img", EFI_SUCCESS, pattern(900, 2)},
        {"a partition and a relative name", u"initrd=Part2/top.img", EFI_SUCCESS, pattern(300, 3)},
        {"a partition and no file", u"initrd=Part2", EFI_LOAD_ERROR, {},
         "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n"},
        {"a node that is no file path", u"initrd=Part2Vendor/x.img", EFI_LOAD_ERROR, {},
         "EFI stub: WARNING: Unexpected device path node type: (4, 3)\r\n"},
        {"slashes up to the end of the options name no file", u"initrd=//", EFI_NOT_READY, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The firmware is kept for all cases here, so the output of the case before has to be
        // cleared by hand.
        fw().con_out().clear_capture();
        options(c.options);
        EFI_PHYSICAL_ADDRESS base = 0;
        uint64_t size = 0;
        EFI_STATUS status =
            initrd_load_from_files(stub, fw().loaded_image(), u"initrd=", 14, SOFT_LIMIT, NO_LIMIT, &base, &size);
        EXPECT_EQ(status, c.want);
        if (status == EFI_SUCCESS) {
            ASSERT_EQ(size, c.bytes.size());
            EXPECT_EQ(memcmp(reinterpret_cast<void*>(base), c.bytes.data(), size), 0);
            pages_free(size, base);
        }
        EXPECT_EQ(console(), c.printed);
    }
}

TEST_F(Initrd, PathsLongerThanTheCopyFailInsteadOfOpeningAnotherName)
{
    // 255 characters is the longest name that passes, and one more is refused. The file exists
    // under the 255-character name, so a loader that silently cut the longer name would open it
    // and report success.
    std::u16string name(255, u'n');
    esp->add_file(u"\\" + name, pattern(10, 1));
    EFI_PHYSICAL_ADDRESS base = 0;
    uint64_t size = 0;
    options(u"initrd=" + name);
    EXPECT_EQ(initrd_load_from_files(stub, fw().loaded_image(), u"initrd=", 14, SOFT_LIMIT, NO_LIMIT, &base, &size),
              EFI_SUCCESS);
    pages_free(size, base);
    options(u"initrd=" + name + u"x");
    EXPECT_EQ(initrd_load_from_files(stub, fw().loaded_image(), u"initrd=", 14, SOFT_LIMIT, NO_LIMIT, &base, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(console(), "EFI stub: ERROR: File path too long\r\n");
}

TEST_F(Initrd, WithoutTextConversionTheImagesOwnVolumeIsUsed)
{
    // Takes the fixture down and starts again from the plain firmware set-up, so the text-to-path
    // protocol is not installed. The stub state, the system table pointer and the volume, which
    // the usual SetUp provides, are therefore set by hand.
    TearDown();
    fake_firmware::FakeFirmwareTest::SetUp();
    stub_state_reset();
    efi_system_table = system_table();
    esp = &fw().module<FileSystems>().create(DevicePath().pci(1, 0));
    fw().loaded_image()->DeviceHandle = esp->handle();
    esp->add_file(u"\\a.img", pattern(64, 9));
    options(u"initrd=a.img");
    Loaded got = load();
    ASSERT_EQ(got.status, EFI_SUCCESS);
    EXPECT_EQ(got.bytes, pattern(64, 9));
}

TEST_F(Initrd, AnImageDeviceWithoutFileSystemFailsTheFileWay)
{
    // The handle has a device path but no file system on it, so opening the volume fails before
    // any file name matters.
    fw().loaded_image()->DeviceHandle = fw().protocols().add_device_path(nullptr, DevicePath().vendor_media(PART2_GUID));
    options(u"initrd=\\a.img");
    Loaded got = load();
    EXPECT_EQ(got.status, EFI_UNSUPPORTED);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to handle fs_proto\r\n"
                         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000003\r\n");
}

TEST_F(Initrd, ReadsGoInChunksUnlessNochunk)
{
    // 2.5 MiB, which the expected three reads split into two full chunks of 1 MiB and a half one;
    // with nochunk a single read takes it all.
    const size_t size = 0x280000;
    esp->add_file(u"\\big.img", pattern(size, 5));
    options(u"initrd=\\big.img");
    for (bool nochunk : {false, true}) {
        SCOPED_TRACE(nochunk);
        stub.nochunk = nochunk;
        // The counter runs on through both passes, so each pass compares the difference from here.
        uint64_t reads = fw().calls().count("File.Read");
        EFI_PHYSICAL_ADDRESS base = 0;
        uint64_t got = 0;
        ASSERT_EQ(initrd_load_from_files(stub, fw().loaded_image(), u"initrd=", 14, SOFT_LIMIT, NO_LIMIT, &base, &got),
                  EFI_SUCCESS);
        EXPECT_EQ(got, size);
        EXPECT_EQ(fw().calls().count("File.Read") - reads, nochunk ? 1u : 3u);
        EXPECT_EQ(memcmp(reinterpret_cast<void*>(base), pattern(size, 5).data(), size), 0);
        pages_free(got, base);
    }
}

TEST_F(Initrd, ReadsThatEndEarlyOrOverrunFail)
{
    // A read that returns nothing must end the load, or a loop waiting for 5000 bytes would never
    // finish. One that returns more than asked would take the count of remaining bytes below zero.
    for (auto read : {LyingVolume::Read::nothing, LyingVolume::Read::more_than_asked}) {
        SCOPED_TRACE(static_cast<int>(read));
        fw().con_out().clear_capture();
        LyingVolume volume(5000, read);
        // Becomes the image's own volume, so the plain name in the options is opened on it rather
        // than on esp.
        fw().loaded_image()->DeviceHandle = volume.install(fw());
        options(u"initrd=a.img");
        EFI_PHYSICAL_ADDRESS base = 0;
        uint64_t size = 0;
        EXPECT_EQ(initrd_load_from_files(stub, fw().loaded_image(), u"initrd=", 14, SOFT_LIMIT, NO_LIMIT, &base, &size),
                  EFI_LOAD_ERROR);
        EXPECT_EQ(console(), "EFI stub: ERROR: Failed to read file\r\n");
        EXPECT_EQ(volume.open, 0) << "file and volume closed";
        EXPECT_TRUE(fw().memory().live().empty()) << "the buffer is freed";
    }
}

TEST_F(Initrd, TheSoftLimitFallsBackToTheHardOne)
{
    esp->add_file(u"\\a.img", pattern(5000, 6));
    options(u"initrd=\\a.img");
    // Nothing lies below the first page: the firmware answers EFI_NOT_FOUND.
    Loaded got = load(fw().loaded_image(), 0xFFF);
    ASSERT_EQ(got.status, EFI_SUCCESS);
    EXPECT_EQ(got.bytes, pattern(5000, 6));
    // One attempt under the soft limit, which fails, and one under the hard limit, which succeeds.
    EXPECT_EQ(fw().calls().count("AllocatePages"), 2u);
}

TEST_F(Initrd, InitrdIsMeasuredIntoPcr9)
{
    std::vector<uint8_t> data = pattern(3000, 7);
    // The expected event starts with a 4-byte id and a 4-byte length, both little-endian. The
    // length 13 is the 12 characters of the description and its NUL, which sizeof counts as well.
    std::vector<uint8_t> tag = {0xEC, 0x22, 0x3B, 0x8F, 13, 0, 0, 0};
    const char description[] = "Ovlan initrd";
    tag.insert(tag.end(), description, description + sizeof description);

    auto& tpm = fw().module<fake_firmware::Tpm>();
    tpm.install();
    InitrdProvider provider(data);
    provider.install(fw());
    stub_log_level_set(7);
    ASSERT_EQ(load().status, EFI_SUCCESS);
    ASSERT_EQ(tpm.events().size(), 1u);
    EXPECT_EQ(tpm.events()[0].index, 9u);
    EXPECT_EQ(tpm.events()[0].event_type, EV_EVENT_TAG);
    // The measured data is the initrd itself, all 3000 bytes, while the tagged description goes
    // only into the log entry.
    EXPECT_EQ(tpm.events()[0].data, data);
    EXPECT_EQ(tpm.events()[0].event, tag);
    EXPECT_NE(console().find("EFI stub: Measured initrd data into PCR 9\r\n"), std::string::npos);
}

TEST_F(Initrd, MeasurementGoesToTheCcServiceWithoutATpmAndFailuresOnlyWarn)
{
    auto& cc = fw().module<fake_firmware::CcMeasurement>();
    cc.install();
    InitrdProvider provider(pattern(100, 8));
    provider.install(fw());
    ASSERT_EQ(load().status, EFI_SUCCESS);
    ASSERT_EQ(cc.events().size(), 1u);
    EXPECT_EQ(cc.events()[0].index, 3u) << "PCR 9 as the service maps it";

    // Fresh firmware drops the CC service, so the second half measures through the TPM alone.
    TearDown();
    SetUp();
    fw().module<fake_firmware::Tpm>().install();
    // The same provider goes into the new firmware, as install ties it to nothing but the handle
    // it makes there.
    provider.install(fw());
    fw().calls().fail("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
    Loaded got = load();
    EXPECT_EQ(got.status, EFI_SUCCESS) << "a failed measurement does not stop the load";
    EXPECT_NE(got.table, nullptr);
    // The whole output at the default log level: the warning is there, and no error line follows
    // it.
    EXPECT_EQ(console(), "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");
}

TEST(InitrdSweep, NoFailurePointLeavesAnythingBehind)
{
    // Every failable call of a two-file load fails once: the failing start
    // frees what it took, a start that succeeds hands the rest on.
    auto setup = [](FakeFirmware& fw) {
        auto& esp = fw.module<FileSystems>().create(DevicePath().pci(1, 0));
        fw.loaded_image()->DeviceHandle = esp.handle();
        esp.add_file(u"\\a.img", pattern(5000, 1));
        // 9000 bytes together outgrow the two pages of the first file, so the sweep also meets
        // failures while an old and a new buffer are both held.
        esp.add_file(u"\\b.img", pattern(4000, 2));
        fw.module<fake_firmware::Tpm>().install();
    };
    // Static, so the lambda can use it without a capture and the options pointer stays valid
    // through each run.
    static const std::u16string line = u"initrd=a.img initrd=b.img";
    auto flow = [](FakeFirmware& fw, const fake_firmware::SweepPoint*) {
        // Each run starts from clean stub state and points it at the firmware of that run, so
        // nothing cached from an earlier run is used.
        stub_state_reset();
        efi_system_table = fw.system_table();
        fw.loaded_image()->LoadOptions = const_cast<char16_t*>(line.data());
        fw.loaded_image()->LoadOptionsSize = static_cast<UINT32>(line.size() * 2);
        initrd_table* table = nullptr;
        EFI_STATUS status = initrd_load(stub_options{}, fw.loaded_image(), SOFT_LIMIT, NO_LIMIT, &table);
        if (status == EFI_SUCCESS && table) {
            // The base is read from the table before the table itself is handed over.
            fw.memory().hand_over(reinterpret_cast<void*>(table->base));
            fw.memory().hand_over(table);
        }
    };
    auto points = fake_firmware::sweep_failures(setup, flow);
    // Guards against a sweep that finds few or no calls to fail and so passes without proving
    // anything.
    EXPECT_GT(points.size(), 8u);
    // The last run left efi_system_table pointing into the sweep's firmware; the reset keeps later
    // tests from finding it.
    stub_state_reset();
}

}  // namespace
