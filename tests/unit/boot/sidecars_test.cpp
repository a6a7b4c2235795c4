// Sidecar initrds: which files of the drop-in directories reach which archive, in what
// order, how the archives are measured and flagged, and what a bad file, directory or
// volume does (never stop the boot, never leak).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "boot/drop-in-dir.h"
#include "boot/initrds.h"
#include "boot/measure.h"
#include "boot/sidecars.h"
#include "fake_firmware/file_system.h"
#include "fake_firmware/images.h"
#include "fake_firmware/tcg2.h"
#include "newc_reader.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::DevicePath;
using fake_firmware::FileSystems;
using fake_firmware::InMemoryFileSystem;
using test_pe::bytes;

constexpr EFI_GUID kPartition = efi_guid("6c1f4a8e-1b2d-4c3e-9f5a-7d8e9fa0b1c2");
// The image path that volume() sets, with ".extra.d" appended; the two have to agree, or files
// added here would not belong to the running stub.
const char16_t* const kOwnDir = u"\\EFI\\images\\a.efi.extra.d";

using Entries = std::vector<std::pair<std::string, uint32_t>>;

// Tests put files on volume(), run generate() and read the slots back. Tests that go through a
// table call reset() first in each round, so that no case sees the files, failures or TPM of the
// one before.
class Sidecars : public StubTest {
protected:
    // The stub at \EFI\images\a.efi on a volume of its own.
    InMemoryFileSystem& volume()
    {
        // Built on the first call and handed back unchanged afterwards. Only that first call sets
        // DeviceHandle and FilePath, so a test may change either once the volume exists and go on
        // calling volume().
        if (!fs_) {
            fs_ = &fw().module<FileSystems>().create(DevicePath().pci(1, 0).hard_drive(1, 2048, 65536, kPartition));
            // Held in a member because the loaded image gets only a pointer from it, which has to
            // stay good while generate() runs.
            file_path_ = DevicePath().file(u"\\EFI\\images\\a.efi");
            EFI_LOADED_IMAGE_PROTOCOL* self = fw().images().self_loaded_image();
            self->DeviceHandle = fs_->handle();
            self->FilePath = file_path_.get();
            fs_->add_file(u"\\EFI\\images\\a.efi", "MZ");
        }
        return *fs_;
    }
    // Ends one round as if the test were over and starts the next on fresh firmware, so the checks
    // made at tear-down apply to each round of a table.
    void reset()
    {
        TearDown();
        // The file system belongs to the firmware just torn down; without this, volume() would
        // hand out the old pointer and leave the new image without device and path.
        fs_ = nullptr;
        SetUp();
    }
    EFI_LOADED_IMAGE_PROTOCOL* self() { return fw().images().self_loaded_image(); }

    // The 7s are a value no test expects: a flag that generate_sidecar_initrds() left alone would
    // show up as 7. -1, 0 and 1 are all real outcomes here.
    struct Flags {
        int parameters = -1, sysext = 7, confext = 7;
    };
    // `parameters` goes in as well as out: it carries what earlier measurements came to, and the
    // credential archives are combined with it. The two extension flags are only results.
    Flags generate(InitrdSlots* slots, int parameters = -1)
    {
        Flags f;
        f.parameters = parameters;
        generate_sidecar_initrds(self(), slots->slots, &f.parameters, &f.sysext, &f.confext);
        return f;
    }

    InMemoryFileSystem* fs_ = nullptr;
    DevicePath file_path_;
};

// Copies the archive out, so the bytes can be kept after the slots are gone. A slot of length 0
// gives an empty vector.
std::vector<uint8_t> slot_bytes(const InitrdSlots& slots, initrd_slot slot)
{
    auto* p = static_cast<const uint8_t*>(slots.slots[slot].iov_base);
    return std::vector<uint8_t>(p, p + slots.slots[slot].iov_len);
}

// A malformed archive fails the test but does not end it: the caller gets an empty list, so
// whoever indexes into the result has to assert its size first.
std::vector<NewcEntry> entries_of(const InitrdSlots& slots, initrd_slot slot)
{
    std::string why;
    auto entries = read_newc(slot_bytes(slots, slot), &why);
    EXPECT_TRUE(entries) << "slot " << slot << ": " << why;
    return entries.value_or(std::vector<NewcEntry>{});
}

// Leaves out the closing record, so expectations list only real directories and files. The order
// is kept, which makes each comparison a check of the sorting too.
Entries names_and_modes(const std::vector<NewcEntry>& entries)
{
    Entries out;
    for (const auto& e : entries)
        if (e.name != "TRAILER!!!")
            out.emplace_back(e.name, e.mode);
    return out;
}

TEST_F(Sidecars, EachKindOfFileReachesItsArchiveSorted)
{
    InMemoryFileSystem& fs = volume();
    // The limit on a name is 255 characters: 250 + 5 for ".cred" is just within it and gets
    // packed, 251 + 5 = 256 is one too many and is left out, as is 295 + 5 = 300.
    const std::u16string long255 = std::u16string(250, u'a') + u".cred";
    const std::u16string long256 = std::u16string(251, u'b') + u".cred";
    const std::u16string long300 = std::u16string(295, u'c') + u".cred";  // a record larger than the first buffer
    // Suffixes match in either case. Left out are the name with a leading dot, the one with
    // letters beyond ASCII, and "cred", which has no dot. Each file holds its own name, which lets
    // the loop further down match contents to entries.
    for (const std::u16string& name : std::vector<std::u16string>{
             u"x.cred", u"Y.CRED", u".hidden.cred", u"a.raw", u"b.RAW", u"c.confext.raw", u"D.CONFEXT.RAW",
             u"notes.txt", u"\u00e9t\u00e9.cred", u"cred", long255, long256, long300})
        fs.add_file(std::u16string(kOwnDir) + u"\\" + name, utf8(name));
    // A directory with a fitting suffix is still no drop-in; neither of these two may appear in
    // the archives below.
    fs.add_directory(std::u16string(kOwnDir) + u"\\d.cred");
    fs.add_directory(std::u16string(kOwnDir) + u"\\e.raw");
    fs.add_file(u"\\loader\\credentials\\g.cred", "global");
    // The suffix has to end the name; ".cred" in the middle of it is not enough.
    fs.add_file(u"\\loader\\credentials\\h.cred.txt", "not one");
    // Puts the longest name ahead of the other three and the rest out of sorted order, so the
    // order seen below has to come from sorting.
    fs.set_listing_order(kOwnDir, {long300, u"x.cred", u"a.raw", u"Y.CRED"});

    InitrdSlots slots;
    Flags f = generate(&slots);

    const std::string own = ".extra/credentials/";
    // Sorted by character value, not alphabetically: 'Y' (0x59) comes before 'a' (0x61), and that
    // before 'x' (0x78). Credentials and their directory are readable by the owner alone, unlike
    // the extensions below.
    EXPECT_EQ(names_and_modes(entries_of(slots, INITRD_CREDENTIAL)),
              (Entries{{".extra", 040555}, {".extra/credentials", 040500}, {own + "Y.CRED", 0100400},
                       {own + utf8(long255), 0100400}, {own + "x.cred", 0100400}}));
    EXPECT_EQ(names_and_modes(entries_of(slots, INITRD_GLOBAL_CREDENTIAL)),
              (Entries{{".extra", 040555}, {".extra/global_credentials", 040500},
                       {".extra/global_credentials/g.cred", 0100400}}));
    // c.confext.raw ends in ".raw" too, yet must not turn up here: the longer suffix decides, and
    // no file lands in both extension archives.
    EXPECT_EQ(names_and_modes(entries_of(slots, INITRD_SYSEXT)),
              (Entries{{".extra", 040555}, {".extra/sysext", 040555}, {".extra/sysext/a.raw", 0100444},
                       {".extra/sysext/b.RAW", 0100444}}));
    EXPECT_EQ(names_and_modes(entries_of(slots, INITRD_CONFEXT)),
              (Entries{{".extra", 040555}, {".extra/confext", 040555}, {".extra/confext/D.CONFEXT.RAW", 0100444},
                       {".extra/confext/c.confext.raw", 0100444}}));
    // rfind() at position 0 is a test for the prefix, which passes over the directories and the
    // closing record. What follows the prefix is the file name, so contents swapped between two
    // files would be noticed.
    for (const NewcEntry& e : entries_of(slots, INITRD_CREDENTIAL))
        if (e.name.rfind(own, 0) == 0)
            EXPECT_EQ(std::string(e.data.begin(), e.data.end()), e.name.substr(own.size()));
    // No TPM: produced, but nothing measured, which is final for every flag.
    EXPECT_EQ(f.parameters, 0);
    EXPECT_EQ(f.sysext, 0);
    EXPECT_EQ(f.confext, 0);
    EXPECT_EQ(console(), "");
    // Only the four sidecar slots are filled; the others must come back unset.
    for (initrd_slot s : {INITRD_UCODE, INITRD_BASE, INITRD_PCRSIG, INITRD_PCRPKEY, INITRD_OSREL, INITRD_PROFILE})
        EXPECT_FALSE(iovec_is_set(slots.slots[s])) << s;
}

TEST_F(Sidecars, TwoCredentialsInodeByInode)
{
    // Added in reverse, so that a.cred getting the lower inode number shows numbering after
    // sorting. The file is empty on purpose: a file of 0 bytes still gets its entry.
    volume().add_file(std::u16string(kOwnDir) + u"\\b.cred", "");
    volume().add_file(std::u16string(kOwnDir) + u"\\a.cred", "abc");
    InitrdSlots slots;
    generate(&slots);
    auto entries = entries_of(slots, INITRD_CREDENTIAL);
    // Two directories, two files and the closing record. An assertion, since the loop below
    // indexes all five.
    ASSERT_EQ(entries.size(), 5u);
    // Inode numbers count up from 1 in archive order, directories included; the closing record has
    // 0 for both number and mode.
    struct Want {
        const char* name;
        uint32_t ino, mode;
        const char* data;
    } want[] = {
        {".extra", 1, 040555, ""},
        {".extra/credentials", 2, 040500, ""},
        {".extra/credentials/a.cred", 3, 0100400, "abc"},
        {".extra/credentials/b.cred", 4, 0100400, ""},
        {"TRAILER!!!", 0, 0, ""},
    };
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(entries[i].name, want[i].name);
        EXPECT_EQ(entries[i].ino, want[i].ino);
        EXPECT_EQ(entries[i].mode, want[i].mode);
        EXPECT_EQ(entries[i].data, bytes(want[i].data));
    }
}

TEST_F(Sidecars, TheFirmwaresListingOrderNeverChangesAnArchive)
{
    // FAT names ignore case: the names differ in more than that.
    const std::vector<std::u16string> names = {u"b.cred", u"A.cred", u"c.cred", u"B2.cred", u"_.cred"};
    // As written, reversed, and shuffled. The archives are measured, so an order taken from the
    // firmware would give different PCR values for the same files.
    std::vector<std::vector<std::u16string>> orders = {names, {names.rbegin(), names.rend()},
                                                       {u"c.cred", u"_.cred", u"B2.cred", u"b.cred", u"A.cred"}};
    std::vector<uint8_t> first;
    for (const auto& order : orders) {
        SCOPED_TRACE(utf8(order[0]));
        reset();
        for (const auto& n : names)
            volume().add_file(std::u16string(kOwnDir) + u"\\" + n, utf8(n));
        volume().set_listing_order(kOwnDir, order);
        InitrdSlots slots;
        generate(&slots);
        // The first round only supplies the reference and compares equal to itself; that its
        // contents are right is checked after the loop.
        if (first.empty())
            first = slot_bytes(slots, INITRD_CREDENTIAL);
        EXPECT_EQ(slot_bytes(slots, INITRD_CREDENTIAL), first);
    }
    std::string why;
    auto entries = read_newc(first, &why);
    ASSERT_TRUE(entries) << why;
    std::vector<std::string> got;
    for (const auto& e : *entries)
        got.push_back(e.name);
    // By character value: 'A' (0x41), 'B' (0x42), '_' (0x5f), 'b' (0x62), 'c' (0x63). Sorting
    // without regard to case would put b.cred before B2.cred instead.
    EXPECT_EQ(got, (std::vector<std::string>{".extra", ".extra/credentials", ".extra/credentials/A.cred",
                                             ".extra/credentials/B2.cred", ".extra/credentials/_.cred",
                                             ".extra/credentials/b.cred", ".extra/credentials/c.cred",
                                             "TRAILER!!!"}));
}

// One EV_IPL event per archive over its exact bytes, and the flags the StubPcr variables
// follow.
TEST_F(Sidecars, MeasurementsAndFlags)
{
    struct Case {
        const char* what;
        bool tpm;
        bool own_credentials;
        // The value of the flag going in: -1 for nothing measured so far, 1 for measured, 0 for
        // something that was not.
        int parameters_before;
        uint64_t failing_measurement;  // 1-based HashLogExtendEvent that fails, or 0
        // A 0 sticks in `parameters`: whether it came in from before or from an empty credential
        // archive, a later success does not lift it. A failed measurement leaves this flag alone,
        // so with -1 before and the first event failing, the global credentials still bring it to
        // 1. The extension flags each follow one archive and become -1 when it fails.
        int parameters, sysext, confext;
        // An empty list means that events and bytes are not compared for this case, not that no
        // events are expected.
        std::vector<std::string> events;  // "<pcr> <description>" of the events that happened
        const char* message;
    } cases[] = {
        {"no TPM", false, true, -1, 0, 0, 0, 0, {}, nullptr},
        {"all measured", true, true, -1, 0, 1, 1, 1,
         {"12 Credentials initrd", "12 Global credentials initrd", "13 System extension initrd",
          "12 Configuration extension initrd"},
         nullptr},
        {"the command line was measured before", true, true, 1, 0, 1, 1, 1, {}, nullptr},
        {"something before was not measured", true, true, 0, 0, 0, 1, 1, {}, nullptr},
        {"no own credentials: an empty archive counts as not measured", true, false, -1, 0, 0, 1, 1,
         {"12 Global credentials initrd", "13 System extension initrd", "12 Configuration extension initrd"},
         nullptr},
        {"the credentials measurement fails: the archive is dropped, the flag untouched", true, true, -1, 1, 1, 1, 1,
         {"12 Global credentials initrd", "13 System extension initrd", "12 Configuration extension initrd"},
         "Unable to add cpio TPM measurement for PCR 12 (Credentials initrd), ignoring: Device error"},
        {"the system-extension measurement fails", true, true, -1, 3, 1, -1, 1,
         {"12 Credentials initrd", "12 Global credentials initrd", "12 Configuration extension initrd"},
         "Unable to add cpio TPM measurement for PCR 13 (System extension initrd), ignoring: Device error"},
        {"the configuration-extension measurement fails", true, true, -1, 4, 1, 1, -1,
         {"12 Credentials initrd", "12 Global credentials initrd", "13 System extension initrd"},
         "Unable to add cpio TPM measurement for PCR 12 (Configuration extension initrd), ignoring: Device error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        InMemoryFileSystem& fs = volume();
        if (c.own_credentials)
            fs.add_file(std::u16string(kOwnDir) + u"\\own.cred", "own");
        // Both extension kinds and a global credential exist in every case, so only the own
        // credentials vary.
        fs.add_file(std::u16string(kOwnDir) + u"\\ext.raw", "sysext");
        fs.add_file(std::u16string(kOwnDir) + u"\\ext.confext.raw", "confext");
        fs.add_file(u"\\loader\\credentials\\global.cred", "global");
        if (c.tpm)
            fw().module<fake_firmware::Tpm>().install();
        // Archives are measured in the order own credentials, global credentials, sysext, confext;
        // so 1 hits the own credentials, 3 the system extensions and 4 the configuration
        // extensions.
        if (c.failing_measurement)
            fw().calls().fail("Tcg2.HashLogExtendEvent", c.failing_measurement, EFI_DEVICE_ERROR);

        InitrdSlots slots;
        Flags f = generate(&slots, c.parameters_before);
        EXPECT_EQ(f.parameters, c.parameters);
        EXPECT_EQ(f.sysext, c.sysext);
        EXPECT_EQ(f.confext, c.confext);

        if (!c.tpm)
            continue;
        std::vector<std::string> events;
        std::vector<std::vector<uint8_t>> measured;
        for (const auto& e : fw().module<fake_firmware::Tpm>().events()) {
            EXPECT_EQ(e.event_type, EV_IPL);
            // The event holds UTF-16 text with its NUL, so half the bytes less one is the length:
            // "Credentials initrd" has 18 characters and takes 38 bytes, 38 / 2 - 1 = 18.
            std::u16string description(reinterpret_cast<const char16_t*>(e.event.data()), e.event.size() / 2 - 1);
            events.push_back(std::to_string(e.index) + " " + utf8(description));
            measured.push_back(e.data);
        }
        if (!c.events.empty())
            EXPECT_EQ(events, c.events);
        // What was measured is exactly what the slots hold; a dropped archive holds nothing.
        std::vector<std::vector<uint8_t>> held;
        // The slots are visited in the order they are measured, so the two lists can be compared
        // position by position. An archive whose measurement failed has to be missing from both.
        for (initrd_slot s : {INITRD_CREDENTIAL, INITRD_GLOBAL_CREDENTIAL, INITRD_SYSEXT, INITRD_CONFEXT})
            if (iovec_is_set(slots.slots[s]))
                held.push_back(slot_bytes(slots, s));
        if (!c.events.empty())
            EXPECT_EQ(measured, held);
        if (c.message)
            EXPECT_NE(console().find(c.message), std::string::npos) << console();
        else
            EXPECT_EQ(console(), "");
    }
}

// Files on the boot partition never stop the boot: each one that cannot be had is left
// out, the others are packed.
TEST_F(Sidecars, FilesThatCannotBeHadAreLeftOut)
{
    // The sizes lie on either side of what a newc header can say, which is 8 hex digits, at most
    // 0xffffffff. 1 << 32 is one more and is refused as a bad size; one byte less passes that
    // check and fails only when memory is asked for.
    struct Case {
        const char* what;
        std::function<void(InMemoryFileSystem&)> setup;
        const char* message;  // about b.cred
    } cases[] = {
        {"unreadable", [](InMemoryFileSystem& fs) { fs.set_read_error(u"\\EFI\\images\\a.efi.extra.d\\b.cred",
                                                                      EFI_DEVICE_ERROR); },
         "@pack_cpio: Failed to read b.cred, ignoring: Device error"},
        {"4 GiB: refused before it is read",
         [](InMemoryFileSystem& fs) { fs.set_reported_size(u"\\EFI\\images\\a.efi.extra.d\\b.cred", 1ull << 32); },
         "Failed to read b.cred, ignoring: Bad buffer size"},
        {"a byte less than 4 GiB, more than the pool holds",
         [](InMemoryFileSystem& fs) {
             fs.set_reported_size(u"\\EFI\\images\\a.efi.extra.d\\b.cred", (1ull << 32) - 1);
         },
         "Failed to read b.cred, ignoring: Out of resources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        InMemoryFileSystem& fs = volume();
        // The bad file sits between two good ones: a.cred shows that what was packed before it
        // survives, c.cred that packing goes on after it.
        for (const char16_t* n : {u"a.cred", u"b.cred", u"c.cred"})
            fs.add_file(std::u16string(kOwnDir) + u"\\" + n, utf8(n));
        c.setup(fs);
        InitrdSlots slots;
        generate(&slots);
        // Nothing of b.cred is left, not even an entry without data.
        EXPECT_EQ(names_and_modes(entries_of(slots, INITRD_CREDENTIAL)),
                  (Entries{{".extra", 040555},
                           {".extra/credentials", 040500},
                           {".extra/credentials/a.cred", 0100400},
                           {".extra/credentials/c.cred", 0100400}}));
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
        // One error for the one bad file; its neighbours and the archive as a whole add none.
        EXPECT_EQ(log_error_count, 1u);
    }
}

// What goes wrong with the directory or the volume: silent where nothing is there, a
// message where something is wrong, an empty slot either way, nothing left open or
// allocated (the fixture checks).
TEST_F(Sidecars, DirectoriesAndVolumes)
{
    // `setup` runs after volume() and changes one thing about the image, the directory or the
    // volume. A null message means that the console has to stay empty.
    struct Case {
        const char* what;
        std::function<void()> setup;
        const char* message;
    } cases[] = {
        {"no drop-in directory", [this] { volume(); }, nullptr},
        {"no device", [this] { self()->DeviceHandle = nullptr; }, nullptr},
        {"a device without a file system",
         [this] {
             // Static because the handle keeps its address after the lambda has returned.
             static uint8_t some;
             self()->DeviceHandle = fw().protocols().add(nullptr, EFI_BLOCK_IO_PROTOCOL_GUID, &some);
         },
         nullptr},
        {"a file path that is not made of file nodes",
         [this] {
             // A file that would be packed if the path were accepted, so the empty slot shows that
             // the path was turned down.
             volume().add_file(std::u16string(kOwnDir) + u"\\x.cred", "x");
             // Static for the same reason: FilePath points into it until generate() has run, long
             // after this lambda ended.
             static DevicePath odd = DevicePath().pci(1, 0).file(u"\\EFI\\images\\a.efi");
             self()->FilePath = odd.get();
         },
         nullptr},
        {"the drop-in path names a file",
         [this] {
             // Something of the right name that is no directory is an error with a message, unlike
             // a missing directory, which is silent.
             volume().add_file(kOwnDir, "not a directory");
         },
         "@pack_cpio: Failed to open extra directory of loaded image: Load error"},
        {"the directory cannot be read",
         [this] {
             volume().add_file(std::u16string(kOwnDir) + u"\\x.cred", "x");
             volume().set_read_error(kOwnDir, EFI_DEVICE_ERROR);
         },
         "Failed to read extra directory of loaded image: Device error"},
        {"the directory fails half-way through",
         [this] {
             // Two of the three names have been handed out when the read fails. They are dropped
             // too: the slot must be empty rather than hold part of the directory.
             for (const char16_t* n : {u"x.cred", u"y.cred", u"z.cred"})
                 volume().add_file(std::u16string(kOwnDir) + u"\\" + n, "x");
             volume().set_read_error(kOwnDir, EFI_DEVICE_ERROR, 4);  // ".", "..", two files
         },
         "Failed to read extra directory of loaded image: Device error"},
        {"the volume cannot be opened",
         [this] {
             volume().add_file(std::u16string(kOwnDir) + u"\\x.cred", "x");
             // Only the first opening fails, which is the one for the own credentials; the later
             // archives can open the volume again.
             fw().calls().fail("FileSystem.OpenVolume", 1, EFI_DEVICE_ERROR);
         },
         "@pack_cpio: Unable to open root directory: Device error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // Has to come before setup(): a first call afterwards would overwrite the DeviceHandle or
        // FilePath that the case has just changed.
        volume();
        c.setup();
        InitrdSlots slots;
        // Starts from -1. No case adds global credentials, so even where the own directory fails
        // and leaves the flag alone, the empty global archive still turns it into 0.
        Flags f = generate(&slots);
        EXPECT_FALSE(iovec_is_set(slots.slots[INITRD_CREDENTIAL]));
        if (c.message)
            EXPECT_NE(console().find(c.message), std::string::npos) << console();
        else
            EXPECT_EQ(console(), "");
        // A packing that succeeded with nothing counts as not measured; a failed one
        // leaves parameters_measured as it was.
        EXPECT_EQ(f.parameters, 0);
    }
}

// The pool refusing to hold a file or to grow the archive ends that archive with a
// message; the boot goes on.
class SmallPool : public Sidecars {
protected:
    fake_firmware::FirmwareOptions firmware_options() const override
    {
        fake_firmware::FirmwareOptions o;
        // With 24 MiB, one file of 7 MiB can be packed, but two of them in the same archive
        // cannot.
        o.memory.size = 24ull << 20;
        return o;
    }
};

TEST_F(SmallPool, FilesLargerThanThePoolHoldsAndChunkedReads)
{
    InMemoryFileSystem& fs = volume();
    std::vector<uint8_t> big(7 << 20);
    // i * 7 alone repeats every 256 bytes; i / 4096 shifts the pattern from page to page. Pieces
    // of 300 KiB are 75 pages long, so one put in another's place would not match.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    fs.add_file(std::u16string(kOwnDir) + u"\\a.raw", big);
    fs.add_file(std::u16string(kOwnDir) + u"\\b.raw", big);
    fs.add_file(std::u16string(kOwnDir) + u"\\c.confext.raw", big);
    // Reads end early at what a file really holds, and are asked in chunks of 1 MiB at
    // most, however little each one hands out.
    fs.set_reported_size(std::u16string(kOwnDir) + u"\\c.confext.raw", big.size() + 100);
    // Makes each read hand out at most 300 KiB, so the file arrives only if the reader carries on
    // after short reads.
    fs.set_read_limit(300 * 1024);

    InitrdSlots slots;
    Flags f = generate(&slots);
    // The archive is given up as a whole, a.raw included, and the flag says failed. The message
    // speaks of packing, not reading: b.raw could be read, but the archive could not take it.
    EXPECT_FALSE(iovec_is_set(slots.slots[INITRD_SYSEXT]));
    EXPECT_EQ(f.sysext, -1);
    EXPECT_NE(console().find("@pack_cpio: Failed to pack cpio file b.raw: Out of resources"), std::string::npos)
        << console();
    // The next archive still succeeds, so the failure above did not keep the memory it had used.
    auto confext = entries_of(slots, INITRD_CONFEXT);
    // Two directories, the file at index 2, and the closing record.
    ASSERT_EQ(confext.size(), 4u);
    // The entry is as long as what was read: the 100 bytes that the reported size adds do not
    // appear in it.
    EXPECT_EQ(confext[2].data, big);
    EXPECT_EQ(f.confext, 0);
    fake_firmware::FileStats stats = fs.stats(std::u16string(kOwnDir) + u"\\c.confext.raw");
    // This is the size asked for, since no read hands out more than 300 KiB.
    EXPECT_EQ(stats.largest_read, 1u << 20);
    // 7340032 bytes in pieces of 307200 take 24 reads, rounded up; 100 reported bytes are then
    // still due, so a 25th read is made and returns nothing.
    EXPECT_EQ(stats.reads, (big.size() + 300 * 1024 - 1) / (300 * 1024) + 1) << "and one that found the end";
}

// A directory of the test's own making: Read hands out the records given, one per call,
// each as many bytes as the record holds (a firmware's driver may fill less than a whole
// EFI_FILE_INFO), then 0 bytes for the end.
struct ScriptedDirectory {
    // Has to stay the first member, because read() casts the protocol pointer back to the whole
    // structure. All its functions but Read are null, so the code under test can call nothing else
    // on it.
    EFI_FILE_PROTOCOL protocol{};
    std::vector<std::vector<uint8_t>> records;
    // Index of the record to hand out next. It only moves forward, so one object can be listed
    // once.
    size_t next = 0;

    static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer)
    {
        auto* self = reinterpret_cast<ScriptedDirectory*>(This);
        // Success with a size of 0 is how a UEFI directory read reports its end.
        if (self->next == self->records.size()) {
            *size = 0;
            return EFI_SUCCESS;
        }
        const std::vector<uint8_t>& r = self->records[self->next];
        // Tells the caller the size needed and leaves `next` where it is, so that a retry with a
        // larger buffer gets the same record and no name is lost.
        if (*size < r.size()) {
            *size = r.size();
            return EFI_BUFFER_TOO_SMALL;
        }
        memcpy(buffer, r.data(), r.size());
        *size = r.size();
        self->next++;
        return EFI_SUCCESS;
    }
    ScriptedDirectory() { protocol.Read = read; }
};

// An EFI_FILE_INFO record of a regular file, its name with its NUL (or, cut, as many
// bytes of the record as `bytes` says).
std::vector<uint8_t> file_record(const std::u16string& name, size_t bytes = SIZE_MAX)
{
    // The fixed fields up to FileName, then two bytes per character and the NUL: "a.cred" adds 2 *
    // 7 = 14 bytes.
    std::vector<uint8_t> r(offsetof(EFI_FILE_INFO, FileName) + 2 * (name.size() + 1), 0);
    auto* info = reinterpret_cast<EFI_FILE_INFO*>(r.data());
    // States the full length even when the record is cut below, so only the byte count returned by
    // Read tells how much was filled.
    info->Size = r.size();
    info->FileSize = 1;
    info->Attribute = EFI_FILE_ARCHIVE;
    memcpy(r.data() + offsetof(EFI_FILE_INFO, FileName), name.c_str(), 2 * (name.size() + 1));
    // Only ever shortens; the default of SIZE_MAX leaves the record whole.
    if (bytes < r.size())
        r.resize(bytes);
    return r;
}

// Calls the listing directly, without building an archive. Records that are passed over must not
// turn into an error, hence the check for success on each call.
std::vector<std::string> listed(ScriptedDirectory& dir, const char16_t* match)
{
    DropInNames names;
    EXPECT_EQ(drop_in_dir_list(&dir.protocol, match, nullptr, &names), EFI_SUCCESS);
    std::vector<std::string> out;
    for (size_t i = 0; i < names.size(); i++)
        out.push_back(utf8(names.names()[i]));
    return out;
}

// A name is one entry of its directory: one that holds a path separator would place its
// file elsewhere, in the archive (".extra/credentials//../../etc/x.cred" is "/etc/x.cred"
// once unpacked) or on the volume.
TEST_F(Sidecars, NamesWithAPathSeparatorAreNoDropIns)
{
    ScriptedDirectory dir;
    // All five end in ".cred", so only the separators can rule out the middle three; both '/' and
    // '\' count. z.cred at the end shows that the listing goes on past them.
    for (const char16_t* name : {u"a.cred", u"/../../etc/passwd.cred", u"x/../y.cred", u"b\\..\\..\\c.cred", u"z.cred"})
        dir.records.push_back(file_record(name));
    EXPECT_EQ(listed(dir, u".cred"), (std::vector<std::string>{"a.cred", "z.cred"}));
}

// Only what the firmware filled counts: a record shorter than its fixed fields, or one
// whose name runs to its end without a NUL, names nothing, whatever the buffer still
// holds from the record before.
TEST_F(Sidecars, RecordsTheFirmwareFilledOnlyInPart)
{
    struct Case {
        const char* what;
        // The first two are cut inside the fixed fields and right before the name; the third keeps
        // all 6 characters of "b.cred", 12 bytes, but loses the NUL.
        std::vector<uint8_t> second;
    } cases[] = {
        {"shorter than the fixed fields", file_record(u"a.cred", 40)},
        {"the fixed fields only", file_record(u"a.cred", offsetof(EFI_FILE_INFO, FileName))},
        {"a name without its NUL", file_record(u"b.cred", offsetof(EFI_FILE_INFO, FileName) + 2 * 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDirectory dir;
        // The first name is chosen for what it leaves in a reused buffer: after the 6 characters
        // of "b.cred" the old ".cred" and its NUL would follow and read as "b.cred.cred", and a
        // record without any name would show "a.cred.cred" a second time.
        dir.records = {file_record(u"a.cred.cred"), c.second, file_record(u"z.cred")};
        EXPECT_EQ(listed(dir, u".cred"), (std::vector<std::string>{"a.cred.cred", "z.cred"}));
    }
}

}  // namespace
