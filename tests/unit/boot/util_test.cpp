// Firmware support routines: the drop-in directory path, device-path text, aligned
// pages, comparisons and suffix tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/device-path-util.h"
#include "boot/drop-in-dir.h"
#include "boot/efi-string.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "fake_firmware/device_path.h"
#include "fundamental/string-util-fundamental.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::DevicePath;

std::u16string take(char16_t* s)
{
    if (!s)
        return u"<none>";
    std::u16string r(s);
    BS->FreePool(s);
    return r;
}

using Util = StubTest;

// A plus sign with digits, or with digits, a dash and digits, is dropped when it ends the name or
// stands right before the extension; then ".extra.d" is appended. So "a+3-1.efi" gives
// "a.efi.extra.d", while "a+3-.efi" keeps its text because no digit follows the dash. Doubled and
// forward slashes come out as single backslashes. A path holding a PCI node or an instance end
// yields null.
TEST_F(Util, ImageExtraDirPath)
{
    struct Case {
        DevicePath path;
        const char16_t* want;
    } cases[] = {
        {DevicePath().file(u"\\EFI\\images\\a+3-1.efi"), u"\\EFI\\images\\a.efi.extra.d"},
        {DevicePath().file(u"\\EFI\\images\\a+3.efi"), u"\\EFI\\images\\a.efi.extra.d"},
        {DevicePath().file(u"\\EFI\\images\\a+x.efi"), u"\\EFI\\images\\a+x.efi.extra.d"},
        {DevicePath().file(u"\\EFI\\images\\a+3"), u"\\EFI\\images\\a.extra.d"},
        {DevicePath().file(u"\\EFI\\images\\a+3-.efi"), u"\\EFI\\images\\a+3-.efi.extra.d"},
        {DevicePath().file(u"\\EFI\\images\\a+3-1x.efi"), u"\\EFI\\images\\a+3-1x.efi.extra.d"},
        {DevicePath().file(u"\\EFI\\images\\a+99999999999999999999.efi"),
         u"\\EFI\\images\\a+99999999999999999999.efi.extra.d"},  // does not fit in 64 bits
        {DevicePath().file(u"\\EFI\\x+1\\a.efi"), u"\\EFI\\x+1\\a.efi.extra.d"},  // only the first '+'
        {DevicePath().file(u"/EFI//images/a.efi"), u"\\EFI\\images\\a.efi.extra.d"},
        {DevicePath().file(u"\\EFI").file(u"a.efi"), u"\\EFI\\a.efi.extra.d"},
        {DevicePath().pci(1, 0).file(u"\\EFI\\a.efi"), u"<none>"},
        {DevicePath().file(u"\\EFI\\a.efi").node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, nullptr, 0)
             .file(u"\\b.efi"),
         u"<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.text());
        EXPECT_EQ(utf8(take(image_extra_dir_path(c.path.get()))), utf8(c.want));
    }
    EXPECT_EQ(image_extra_dir_path(nullptr), nullptr);
}

// A device-path-to-text protocol of the firmware's own.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* to_text_returns;
// The text has to come from the pool because take() hands it to FreePool. sizeof(text) counts the
// terminator: 13 characters, 26 bytes.
CHAR16* EFIAPI firmware_text(const EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, BOOLEAN)
{
    const char16_t text[] = u"FirmwareText";
    void* p;
    if (BS->AllocatePool(EfiBootServicesData, sizeof(text), &p) != EFI_SUCCESS)
        return nullptr;
    memcpy(p, text, sizeof(text));
    return static_cast<CHAR16*>(p);
}
// Stands for a converter that fails, which the protocol signals with a null return.
CHAR16* EFIAPI no_text(const EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, BOOLEAN)
{
    return nullptr;
}

// With no protocol registered, the text is built from the nodes themselves. File nodes print their
// name; others print type, subtype and payload in hex. In the hard drive case 2048 is 0x800,
// stored low byte first, hence 0008000000000000. The separator is added even when a file name
// starts with its own backslash, so two appear in a row there.
TEST_F(Util, DevicePathTextWithoutTheProtocol)
{
    EFI_GUID partition = efi_guid("01234567-89ab-cdef-0123-456789abcdef");
    struct Case {
        DevicePath path;
        std::string want;
    } cases[] = {
        {DevicePath(), "<none>"},
        {DevicePath().hard_drive(1, 2048, 4096, partition).file(u"\\EFI\\a.efi"),
         "Path(4,1,01000000000800000000000000100000000000006745230" "1ab89efcd0123456789abcdef0202)\\\\EFI\\a.efi"},
        {DevicePath().pci(1, 2).node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, nullptr, 0).pci(3, 4),
         "Path(1,1,0201)\\,/Path(1,1,0403)"},
        {DevicePath().node(0x7E, 9, nullptr, 0), "Path(126,9)"},
        {DevicePath().file(u"a").file(u"b"), "a\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // Starts as a bad non-null pointer, so the empty path passes only if the call really
        // writes its output.
        char16_t* text = reinterpret_cast<char16_t*>(1);
        ASSERT_EQ(device_path_to_str(c.path.get(), &text), EFI_SUCCESS);
        EXPECT_EQ(utf8(take(text)), c.want);
    }

    // A node shorter than its own header cannot be walked past.
    DevicePath broken = DevicePath().pci(1, 2);
    // The header alone takes four bytes: type, subtype and a two-byte length. Setting the low
    // length byte to 2 puts the node's length below that.
    broken.get()->Length[0] = 2;
    char16_t* text = nullptr;
    EXPECT_EQ(device_path_to_str(broken.get(), &text), EFI_INVALID_PARAMETER);
    EXPECT_EQ(text, nullptr);
}

TEST_F(Util, DevicePathTextFromTheFirmware)
{
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL to_text{nullptr, firmware_text};
    fw().protocols().add(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &to_text);
    char16_t* text = nullptr;
    ASSERT_EQ(device_path_to_str(DevicePath().file(u"\\x").get(), &text), EFI_SUCCESS);
    EXPECT_EQ(utf8(take(text)), "FirmwareText");

    // The registry holds the address of to_text, so changing the member takes effect without
    // registering again.
    to_text.ConvertDevicePathToText = no_text;
    EXPECT_EQ(device_path_to_str(DevicePath().file(u"\\x").get(), &text), EFI_OUT_OF_RESOURCES);
    // The conversion failure reaches this caller as a null path, not as a status.
    EXPECT_EQ(image_extra_dir_path(DevicePath().file(u"\\x").get()), nullptr);
}

TEST_F(Util, ReplaceNode)
{
    EFI_GUID partition = efi_guid("01234567-89ab-cdef-0123-456789abcdef");
    DevicePath disk = DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, partition).file(u"\\EFI\\a.efi");
    // Points into the buffer owned by disk, so disk must outlive each use of hd.
    const EFI_DEVICE_PATH_PROTOCOL* hd = device_path_next_node(disk.get());
    DevicePath replacement = DevicePath().hard_drive(2, 8192, 100, partition);

    // The returned pointer carries no length, so the caller passes the size of the expected path.
    auto bytes_of = [](const EFI_DEVICE_PATH_PROTOCOL* p, size_t n) {
        return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + n);
    };
    // A null replacement cuts the path at hd: the file node behind it goes too.
    DevicePath want_cut = DevicePath().pci(1, 0);
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> cut(device_path_replace_node(disk.get(), hd, nullptr));
    EXPECT_EQ(bytes_of(cut.get(), want_cut.size()), want_cut.bytes());
    // The replacement also ends the path; the old file node is not carried over.
    DevicePath want_swapped = DevicePath().pci(1, 0).hard_drive(2, 8192, 100, partition);
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> swapped(device_path_replace_node(disk.get(), hd, replacement.get()));
    EXPECT_EQ(bytes_of(swapped.get(), want_swapped.size()), want_swapped.bytes());
}

// Alignments up to 4096 need no extra pages. Above that, the alignment's worth of pages is added
// and the surplus returned: 65536 is 16 pages, so 17 are requested and 16 freed.
TEST_F(Util, AlignedPages)
{
    struct Case {
        uint64_t alignment;
        uint64_t allocated;  // pages asked of the firmware
        uint64_t freed;      // pages given back
    } cases[] = {
        {0, 1, 0}, {1, 1, 0}, {512, 1, 0}, {4096, 1, 0}, {65536, 17, 16}, {1 << 21, 513, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alignment);
        // Both logs keep growing across the cases, so each case measures from its own starting
        // point.
        size_t frees_before = fw().memory().freed().size();
        size_t allocs_before = fw().calls().count("AllocatePages");
        {
            Pages p = xmalloc_aligned_pages(1, c.alignment);
            EXPECT_EQ(p.n_pages(), 1u);
            EXPECT_EQ(p.addr() % (c.alignment > 4096 ? c.alignment : 4096), 0u);
            EXPECT_EQ(fw().calls().count("AllocatePages"), allocs_before + 1);
            // Summed while p is still alive, so whatever its destructor releases is not counted.
            uint64_t freed = 0;
            for (size_t i = frees_before; i < fw().memory().freed().size(); i++) {
                EXPECT_GT(fw().memory().freed()[i].size, 0u);  // never a zero-page free
                freed += fw().memory().freed()[i].size / 4096;
            }
            EXPECT_EQ(freed, c.freed);
        }
    }
}

TEST_F(Util, AlignmentThatIsNotAPowerOfTwoHalts)
{
    // The statement runs in a child process, where exit_on_halt() must come first so that the halt
    // ends it with HALT_EXIT_CODE. 3 * 4096 is a multiple of the page size, yet not a power of
    // two.
    EXPECT_EXIT(
        {
            exit_on_halt();
            xmalloc_aligned_pages(1, 3 * 4096);
        },
        testing::ExitedWithCode(HALT_EXIT_CODE), "Assertion 'ISPOWEROF2\\(alignment\\)' failed");
}

// Null sorts before a string and equals another null. "a" against "B" changes sign between the two
// functions: 0x61 is above 0x42, but with case ignored a comes before b.
TEST_F(Util, Comparisons)
{
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int exact;
        int nocase;
    } cases[] = {
        {nullptr, u"a", -1, -1}, {u"a", nullptr, 1, 1},   {nullptr, nullptr, 0, 0}, {u"a", u"B", 1, -1},
        {u"abc", u"abc", 0, 0},  {u"ab", u"abc", -1, -1}, {u"\uffff", u"a", 1, 1},  {u"ABC", u"abc", -1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str16_compare(c.a, c.b), c.exact);
        EXPECT_EQ(str16_compare_nocase(c.a, c.b), c.nocase);
    }
    EXPECT_EQ(str8_compare_n("abc", "abd", 2), 0);
    EXPECT_EQ(str8_compare_n("abc", "abd", 3), -1);
    EXPECT_EQ(str8_compare_n("a\xe9", "a", 5), -1);  // signed characters: 0xE9 sorts before the NUL
    // A count of zero compares nothing, so even a null argument is equal.
    EXPECT_EQ(str8_compare_n("x", nullptr, 0), 0);
    EXPECT_EQ(str8_compare_n(nullptr, "x", 1), -1);
}

// An empty suffix matches any text, even empty text; a suffix longer than the text does not match.
TEST_F(Util, SuffixTests)
{
    struct Case {
        const char16_t* text;
        const char16_t* suffix;
        bool match;
    } cases[] = {
        {u"X.CRED", u".cred", true}, {u"cred", u".cred", false}, {u"a.addon.efi", u".ADDON.EFI", true},
        {u"abc", u"", true},         {u"", u"", true},           {u"a.raw", u".confext.raw", false},
    };
    for (const auto& c : cases) {
        const char16_t* end = endswith_no_case_internal(c.text, c.suffix);
        EXPECT_EQ(end != nullptr, c.match) << utf8(c.text);
    }
}

TEST_F(Util, DuplicatesAndPoolArrays)
{
    EXPECT_EQ(str8_dup_n(nullptr, 3), nullptr);
    PoolPtr<char> a(str8_dup_n("abcdef", 3));
    EXPECT_STREQ(a.get(), "abc");
    PoolPtr<char> b(str8_dup_n("ab\0cd", 5));
    EXPECT_STREQ(b.get(), "ab");
    // A zero count still yields an allocated empty string; null comes back for a null source.
    PoolPtr<char> c(str8_dup_n("abc", 0));
    EXPECT_STREQ(c.get(), "");
    PoolPtr<char16_t> d(str16_dup_n(u"hello", 2));
    EXPECT_EQ(std::u16string(d.get()), u"he");

    void** array = static_cast<void**>(xmalloc(3 * sizeof(void*)));
    array[0] = xmalloc(1);
    array[1] = xmalloc(2);
    // No count is passed to pool_array_free(), so the null entry marks the end. The call releases
    // the entries and the array itself.
    array[2] = nullptr;
    pool_array_free(array);
    pool_array_free(nullptr);
}

}  // namespace
