/*
 * Feeds read_stub_image small PE files built in memory and checks the layout it reports or the
 * message it refuses them with. MiniPe supplies a valid default stub; the table-driven tests pass
 * it through bent_stub, which changes header fields before the bytes are built and single bytes
 * afterwards. One test pins the default layout, one the end of the free header space, one the
 * refusals, and one an accepted image with a short directory list.
 */
#include "stub_image.h"

#include <functional>

#include <gtest/gtest.h>

#include "mini_pe.h"

namespace uki {
namespace {

using test::MiniPe;

using Shape = std::function<void(MiniPe&)>;
using Poke = std::function<void(std::vector<uint8_t>&)>;

// The default stub with its header fields bent by `shape`, then its bytes by `poke`.
std::vector<uint8_t> bent_stub(const Shape& shape, const Poke& poke)
{
    MiniPe pe;
    // An empty std::function tests false, and calling it would throw std::bad_function_call; so
    // nullptr in the case tables means that this step is skipped.
    if (shape)
        shape(pe);
    // Field changes must come before build and byte changes after it. The pokes use absolute file
    // offsets and so depend on the default layout: PE signature at 0x78, optional header at 0x90,
    // section table at 0x180. If MiniPe's layout moves, they hit other fields.
    std::vector<uint8_t> bytes = pe.build();
    if (poke)
        poke(bytes);
    return bytes;
}

TEST(StubImage, ReadsTheLayoutOfAnLldShapedStub)
{
    std::vector<uint8_t> bytes = MiniPe{}.build();
    StubImage stub;
    std::string error;
    ASSERT_TRUE(read_stub_image(view_of(bytes), "stub.efi", &stub, &error)) << error;
    EXPECT_EQ(stub.section_alignment, 0x1000u);
    EXPECT_EQ(stub.file_alignment, 0x200u);
    EXPECT_EQ(stub.size_of_image, 0x3000u);
    // The 4-byte signature and 20-byte file header put the optional header at 0x78 + 24 = 0x90;
    // its 240 bytes (112 fixed, 16 directories of 8) end at 0x180.
    EXPECT_EQ(stub.section_table, 0x180u);
    ASSERT_EQ(stub.sections.size(), 2u);
    EXPECT_EQ(stub.sections[1].name, ".rodata");
    EXPECT_EQ(stub.sections[1].raw_offset, 0x600u);
    // Headers end at 0x1D0; the zero bytes up to SizeOfHeaders are free.
    EXPECT_EQ(stub.header_room_end, 0x400u);
}

// The room ends at the lowest of several limits, starting from SizeOfHeaders, 0x400. Each case
// lowers one limit, except the last: its directory has RVA 0x2000, outside the headers, so 0x400
// must stand. A byte at 0x1D0, directly behind the table, leaves no room at all, yet the stub is
// still accepted.
TEST(StubImage, HeaderRoomEndsAtTheFirstNonZeroByteOrSectionData)
{
    struct Case {
        const char* what;
        Shape shape;
        Poke poke;
        size_t want;
    } cases[] = {
        {"section data starts early", [](MiniPe& pe) { pe.sections[0].raw_offset = 0x300; }, nullptr, 0x300},
        {"section memory starts early",
         [](MiniPe& pe) {
             // The headers are mapped from RVA 0, so a section at RVA 0x200 caps them there even
             // though its file data starts later. The alignment drops as well to keep that address
             // aligned.
             pe.section_alignment = 0x200;
             pe.sections[0].virtual_address = 0x200;
         },
         nullptr, 0x200},
        {"stray byte after the table", nullptr, [](std::vector<uint8_t>& b) { b[0x250] = 1; }, 0x250},
        {"stray byte right after the table", nullptr, [](std::vector<uint8_t>& b) { b[0x1D0] = 1; }, 0x1D0},
        // Directory 11, the bound-import table, at 0x90 + 112 + 11 * 8: data in the headers.
        {"data directory kept in the headers", nullptr, [](std::vector<uint8_t>& b) { b[0x159] = 0x03, b[0x15C] = 0x20; },
         0x300},
        {"data directory in a section", nullptr, [](std::vector<uint8_t>& b) { b[0x159] = 0x20, b[0x15C] = 0x20; },
         0x400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = bent_stub(c.shape, c.poke);
        StubImage stub;
        std::string error;
        // ASSERT leaves the whole test at the first stub refused, as header_room_end would mean
        // nothing then; the later cases do not run.
        ASSERT_TRUE(read_stub_image(view_of(bytes), "stub.efi", &stub, &error)) << error;
        EXPECT_EQ(stub.header_room_end, c.want);
    }
}

// Each case spoils one property of the default stub, often just past its limit: 63 bytes is one
// short of a DOS header, and 17 directories need 112 + 17 * 8 = 248 bytes where the optional
// header has 240. The offset 0xffffffff also catches a range check whose addition wraps in 32
// bits. Byte 0x1BC + 3 is the top byte of the second section's raw data offset, turning 0x600 into
// 0xFF000600.
TEST(StubImage, RefusesWhatIsNotAnUnsignedPe32PlusEfiApplication)
{
    // Shared by all refusals but the signed stub, which has a message of its own that tells the
    // user what to do instead.
    const std::string invalid = "stub 'stub.efi' is not a PE32+ EFI application: ";
    struct Case {
        Shape shape;
        Poke poke;
        std::string want;
    } cases[] = {
        {nullptr, [](std::vector<uint8_t>& b) { b[1] = 'X'; }, invalid + "no MZ signature"},
        {nullptr, [](std::vector<uint8_t>& b) { b.resize(63); }, invalid + "no MZ signature"},
        {nullptr, [](std::vector<uint8_t>& b) { b[0x3C] = 63; }, invalid + "PE header offset 0x3f out of range"},
        {nullptr, [](std::vector<uint8_t>& b) { b[0x3C] = 0xF0, b[0x3D] = 0xFF; },
         invalid + "PE header offset 0xfff0 out of range"},
        {nullptr, [](std::vector<uint8_t>& b) { b[0x3C] = 0xFF, b[0x3D] = 0xFF, b[0x3E] = 0xFF, b[0x3F] = 0xFF; },
         invalid + "PE header offset 0xffffffff out of range"},
        {nullptr, [](std::vector<uint8_t>& b) { b[0x7A] = 'X'; }, invalid + "no PE signature"},
        {[](MiniPe& pe) { pe.machine = 0x14C; }, nullptr, invalid + "machine type 0x14c is not x86-64"},
        {[](MiniPe& pe) { pe.machine = 0; }, nullptr, invalid + "machine type 0x0 is not x86-64"},
        {[](MiniPe& pe) { pe.characteristics = 0x20; }, nullptr, invalid + "not an executable image"},
        {[](MiniPe& pe) { pe.sections.clear(); }, nullptr, invalid + "no sections"},
        {[](MiniPe& pe) { pe.size_of_optional_header = 100; }, nullptr, invalid + "optional header truncated"},
        {nullptr, [](std::vector<uint8_t>& b) { b.resize(0x100); }, invalid + "optional header truncated"},
        {[](MiniPe& pe) { pe.magic = 0x10B; }, nullptr, invalid + "optional header magic 0x10b is not PE32+"},
        {[](MiniPe& pe) { pe.subsystem = 11; }, nullptr, invalid + "subsystem 11 is not an EFI application"},
        {[](MiniPe& pe) { pe.file_alignment = 0x300; }, nullptr,
         invalid + "section alignment 0x1000 and file alignment 0x300 must be powers of two, the file's no larger"},
        {[](MiniPe& pe) { pe.file_alignment = 0x2000; }, nullptr, invalid + "section alignment 0x1000 and file"},
        {[](MiniPe& pe) { pe.section_alignment = 0; }, nullptr, invalid + "section alignment 0x0 and file"},
        {[](MiniPe& pe) { pe.number_of_rva_and_sizes = 17; }, nullptr,
         invalid + "data directories run past the optional header"},
        {[](MiniPe& pe) { pe.size_of_headers = 0x1C0; }, nullptr,
         invalid + "the section table lies outside the headers"},
        {nullptr, [](std::vector<uint8_t>& b) { b.resize(0x700); },
         invalid + "the data of section .rodata lies outside the file"},
        {nullptr, [](std::vector<uint8_t>& b) { b[0x1BC + 3] = 0xFF; },
         invalid + "the data of section .rodata lies outside the file"},
        {[](MiniPe& pe) { pe.sections[1].virtual_address = 0xFFFFFFF0; }, nullptr,
         invalid + "section .rodata ends beyond 4 GiB"},
        {[](MiniPe& pe) {
             // Section names come from the file and end up on a terminal, so the escape byte, the
             // backslash and the non-ASCII byte must appear as \x sequences. Escaping the
             // backslash too keeps a literal one distinct from an escape. The high address is
             // there only to provoke a message that quotes the name.
             pe.sections[1].name = "\x1b[2J\\\xb0";
             pe.sections[1].virtual_address = 0xFFFFFFF0;
         },
         nullptr, invalid + "section \\x1b[2J\\x5c\\xb0 ends beyond 4 GiB"},
        {[](MiniPe& pe) { pe.certificate_size = 0x100; }, nullptr,
         "stub 'stub.efi' is signed (it carries a certificate table): assemble from the unsigned stub and sign the "
         "result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        std::vector<uint8_t> bytes = bent_stub(c.shape, c.poke);
        StubImage stub;
        std::string error;
        EXPECT_FALSE(read_stub_image(view_of(bytes), "stub.efi", &stub, &error));
        // Only the start of the message is compared, so a case may give just the part that matters
        // to it, as the later alignment cases do.
        EXPECT_EQ(error.substr(0, c.want.size()), c.want) << error;
    }
}

TEST(StubImage, AcceptsAnImageWithFewDataDirectoriesAndNoCertificateSlot)
{
    MiniPe pe;
    // The certificate table is directory 4, counted from 0, so a count of 4 declares directories 0
    // to 3 and stops just before it.
    pe.number_of_rva_and_sizes = 4;
    pe.certificate_size = 0x100;  // beyond the directories the header declares: not a certificate table
    std::vector<uint8_t> bytes = pe.build();
    StubImage stub;
    std::string error;
    EXPECT_TRUE(read_stub_image(view_of(bytes), "stub.efi", &stub, &error)) << error;
}

} // namespace
} // namespace uki
