/*
 * Builds small PE files in memory, appends payloads to them and reads header fields and section
 * data back from the output. Tests describe a stub as a MiniPe; assemble() builds it, has
 * read_stub_image check it and hands the result with the payloads to assemble_uki. With the
 * default layout the optional header is at 0x90, the section table at 0x180 and, after two 40-byte
 * headers, the first new header at 0x1D0. The offsets in the checks hold only while lfanew, the
 * optional header size and the number of stub sections keep those values.
 */
#include "assemble.h"

#include <gtest/gtest.h>

#include "mini_pe.h"

namespace uki {
namespace {

using test::MiniPe;
using test::MiniSection;

// Little-endian read. at() throws past the end, so a short output fails the test. The top byte is
// made unsigned before its shift because a uint8_t promotes to int, where 0x80 << 24 does not fit.
uint32_t u32(const std::vector<uint8_t>& b, size_t off)
{
    return b.at(off) | b.at(off + 1) << 8 | b.at(off + 2) << 16 | uint32_t{b.at(off + 3)} << 24;
}

uint16_t u16(const std::vector<uint8_t>& b, size_t off)
{
    return static_cast<uint16_t>(b.at(off) | b.at(off + 1) << 8);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // i * 7 alone repeats after 256 bytes, and i >> 8 sets the blocks apart: with seed 1, byte 0
    // is 1 and byte 256 is 2. A block copied to the wrong place then shows up.
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// The second string is the label that messages quote for the source, quotes included:
// '.cmdline.bin' for .cmdline.
Payload payload(const char* name, size_t n, uint8_t seed)
{
    return {name, std::string("'") + name + ".bin'", pattern(n, seed)};
}

// Gives false from whichever step refuses first, with that step's message in error.
bool assemble(const MiniPe& pe, const std::vector<Payload>& payloads, std::vector<uint8_t>* out, std::string* error)
{
    // The stub carries a ByteView of these bytes, so they are stored here instead of being passed
    // as a temporary. The next call overwrites them.
    static std::vector<uint8_t> bytes;
    bytes = pe.build();
    StubImage stub;
    if (!read_stub_image(view_of(bytes), "stub.efi", &stub, error))
        return false;
    return assemble_uki(stub, "stub.efi", payloads, out, error);
}

// Addresses step by 0x1000 and file offsets by 0x200, each rounded up on its own. The 0x1001 bytes
// of .ovlan at 0x3000 end at 0x4001, so .cmdline goes to 0x5000; in the file they take 0x1200
// bytes from 0x800, so it goes to 0x1A00.
TEST(AssembleUki, PlacesEachPayloadAtTheNextBoundaries)
{
    std::vector<Payload> payloads = {
        payload(".ovlan", 0x1001, 1),   payload(".cmdline", 5, 2),    payload(".initrd", 0x200, 3),
        payload(".dtbauto", 1, 4),      payload(".dtbauto", 0x1000, 5), payload(".profile", 3, 6),
    };
    struct Want {
        uint32_t va, raw_offset, raw_size;
    } want[] = {
        {0x3000, 0x800, 0x1200}, {0x5000, 0x1A00, 0x200}, {0x6000, 0x1C00, 0x200},
        {0x7000, 0x1E00, 0x200}, {0x8000, 0x2000, 0x1000}, {0x9000, 0x3000, 0x200},
    };
    MiniPe pe;
    std::vector<uint8_t> stub = pe.build();
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(assemble(pe, payloads, &out, &error)) << error;

    ASSERT_EQ(out.size(), 0x3200u);
    const size_t opt = 0x90, table = 0x180, first_new = table + 2 * 40;
    EXPECT_EQ(u16(out, 0x7E), 8);                   // NumberOfSections
    EXPECT_EQ(u32(out, opt + 56), 0xA000u);         // SizeOfImage
    // 0x2A00 is the sum of the six padded raw sizes, added to the stub's own 0x200.
    EXPECT_EQ(u32(out, opt + 8), 0x200u + 0x2A00);  // SizeOfInitializedData
    // MiniPe puts 0x1234 here, so zero shows the field was cleared and not carried over.
    EXPECT_EQ(u32(out, opt + 64), 0u);              // CheckSum
    for (size_t i = 0; i < payloads.size(); i++) {
        SCOPED_TRACE(i);
        size_t h = first_new + i * 40;
        std::string name(reinterpret_cast<const char*>(&out[h]), payloads[i].name.size());
        EXPECT_EQ(name, payloads[i].name);
        // A name of eight characters such as .cmdline fills the field without a NUL and skips this
        // loop; .ovlan leaves two zero bytes.
        for (size_t j = payloads[i].name.size(); j < 8; j++)
            EXPECT_EQ(out[h + j], 0);
        // The virtual size keeps the exact payload length, 5 for .cmdline, although its raw data
        // is padded to 0x200.
        EXPECT_EQ(u32(out, h + 8), payloads[i].bytes.size());
        EXPECT_EQ(u32(out, h + 12), want[i].va);
        EXPECT_EQ(u32(out, h + 16), want[i].raw_size);
        EXPECT_EQ(u32(out, h + 20), want[i].raw_offset);
        for (size_t f = 24; f < 36; f++)
            EXPECT_EQ(out[h + f], 0) << "relocation/line-number field " << f;
        EXPECT_EQ(u32(out, h + 36), 0x40000040u);
        std::vector<uint8_t> data(out.begin() + want[i].raw_offset,
                                  out.begin() + want[i].raw_offset + want[i].raw_size);
        std::vector<uint8_t> expected = payloads[i].bytes;
        expected.resize(want[i].raw_size, 0);
        EXPECT_EQ(data, expected);
    }
    // Everything else of the stub is where it was.
    for (size_t off = 0; off < stub.size(); off++) {
        // The stub bytes that may change: the section count, three optional header fields, and the
        // new headers from 0x1D0 up to 0x2C0.
        bool patched = (off >= 0x7E && off < 0x80) || (off >= opt + 8 && off < opt + 12) ||
                       (off >= opt + 56 && off < opt + 60) || (off >= opt + 64 && off < opt + 68) ||
                       (off >= first_new && off < first_new + payloads.size() * 40);
        if (!patched)
            ASSERT_EQ(out[off], stub[off]) << "offset " << off;
    }
}

TEST(AssembleUki, KeepsDataAfterTheStubsLastSection)
{
    MiniPe pe;
    pe.trailer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> out;
    std::string error;
    // The trailer ends the stub at 0x810, so the payload's data starts at 0xA00. Its address stays
    // 0x3000, as the trailer belongs to no section.
    ASSERT_TRUE(assemble(pe, {payload(".initrd", 0x10, 9)}, &out, &error)) << error;
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 0x800, out.begin() + 0x810), pe.trailer);
    EXPECT_EQ(u32(out, 0x1D0 + 20), 0xA00u);
    EXPECT_EQ(u32(out, 0x1D0 + 12), 0x3000u);
}

// Raw data of 0x1200 bytes at 0x2000 reaches 0x3200 and gives 0x4000; a virtual size of 0x2001
// reaches 0x4001 and gives 0x5000. With a section alignment of 0x200 the start is still rounded to
// a page, from 0x2200 to 0x3000.
TEST(AssembleUki, StartsAfterTheFurthestOfSizeOfImageAndTheSections)
{
    struct Case {
        const char* what;
        uint32_t section_alignment;
        uint32_t size_of_image;
        MiniSection last;
        uint32_t want_va;
    } cases[] = {
        {"SizeOfImage beyond the sections", 0x1000, 0x5000, {".rodata", 0x4C, 0x2000, 0x200, 0x600, 0xAA}, 0x5000},
        {"raw data longer than VirtualSize", 0x1000, 0x3000, {".rodata", 0x4C, 0x2000, 0x1200, 0x600, 0xAA}, 0x4000},
        {"section running past SizeOfImage", 0x1000, 0x3000, {".rodata", 0x2001, 0x2000, 0x200, 0x600, 0xAA},
         0x5000},
        {"SectionAlignment below a page", 0x200, 0x2200, {".rodata", 0x4C, 0x2000, 0x200, 0x600, 0xAA}, 0x3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MiniPe pe;
        pe.section_alignment = c.section_alignment;
        pe.size_of_image = c.size_of_image;
        pe.sections[1] = c.last;
        std::vector<uint8_t> out;
        std::string error;
        ASSERT_TRUE(assemble(pe, {payload(".initrd", 0x10, 9)}, &out, &error)) << error;
        EXPECT_EQ(u32(out, 0x1D0 + 12), c.want_va);
        EXPECT_EQ(u32(out, 0x90 + 56), c.want_va + 0x1000);
    }
}

TEST(AssembleUki, RefusesWhatTheImageCannotHold)
{
    // Room is counted in whole 40-byte headers. With headers ending at 0x200 and the table at
    // 0x1D0, 48 bytes remain and one fits; a third stub section moves the table's end to 0x1F8 and
    // none does.
    struct Case {
        const char* what;
        // Added after MiniPe's own two sections. In the 4 GiB case .big ends at 0xFFFF8000 and
        // .initrd at 0xFFFF9000, so the 0x8000 bytes of .cmdline would pass 0x100000000.
        std::vector<MiniSection> extra;
        uint32_t size_of_headers;
        std::vector<Payload> payloads;
        std::string want;  // empty: accepted
    } cases[] = {
        {"one header fits", {}, 0x200, {payload(".initrd", 1, 1)}, ""},
        {"two do not",
         {},
         0x200,
         {payload(".initrd", 1, 1), payload(".cmdline", 1, 1)},
         "no room for the section headers: stub 'stub.efi' has room for 1 more, 2 needed"},
        {"no room at all", {{".data", 0x10, 0x3000, 0x200, 0x800, 1}}, 0x200, {payload(".initrd", 1, 1)},
         "no room for the section headers: stub 'stub.efi' has room for 0 more, 1 needed"},
        {"past 4 GiB",
         {{".big", 0x8000, 0xFFFF0000, 0x200, 0x800, 1}},
         0x400,
         {payload(".initrd", 0x1000, 1), payload(".cmdline", 0x8000, 1)},
         "the image would exceed 4 GiB with '.cmdline.bin' as .cmdline"},
        {"stub carries the section",
         {{".sbat", 0x20, 0x3000, 0x200, 0x800, 's'}},
         0x400,
         {payload(".sbat", 3, 1)},
         "duplicate section .sbat: stub 'stub.efi' already carries one, so '.sbat.bin' would never be read"},
        {"a profile may replace a stub section",
         {{".sbat", 0x20, 0x3000, 0x200, 0x800, 's'}},
         0x400,
         {payload(".profile", 3, 1), payload(".sbat", 3, 1)},
         ""},
        {"devicetree candidates add up",
         {{".dtbauto", 0x20, 0x3000, 0x200, 0x800, 'd'}},
         0x400,
         {payload(".dtbauto", 3, 1)},
         ""},
        {"stub carries a profile",
         {{".profile", 0x20, 0x3000, 0x200, 0x800, 'p'}},
         0x400,
         {payload(".initrd", 3, 1)},
         "stub 'stub.efi' already carries a .profile section: sections added after it would belong to its last "
         "profile"},
        {"stub with a profile and nothing to add", {{".profile", 0x20, 0x3000, 0x200, 0x800, 'p'}}, 0x400, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MiniPe pe;
        pe.size_of_headers = c.size_of_headers;
        // The default raw data starts at 0x400; it moves down so that it follows the shorter
        // header area directly.
        if (c.size_of_headers == 0x200) {
            pe.sections[0].raw_offset = 0x200;
            pe.sections[1].raw_offset = 0x400;
        }
        for (const MiniSection& s : c.extra) {
            pe.sections.push_back(s);
            // SizeOfImage grows to cover the added section, rounded up to a page: .sbat at 0x3000
            // with 0x20 bytes gives 0x4000.
            pe.size_of_image = std::max<uint32_t>(pe.size_of_image, (s.virtual_address + s.virtual_size + 0xFFF) & ~0xFFFu);
        }
        std::vector<uint8_t> out;
        std::string error;
        bool ok = assemble(pe, c.payloads, &out, &error);
        if (c.want.empty()) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.want);
        }
    }
}

} // namespace
} // namespace uki
