// Recognising PE images and looking up their sections, profiles included, on images
// built in memory; malformed images must be refused or their bad sections passed over
// without a byte outside the image being read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/efi-globals.h"
#include "boot/pe.h"
#include "pe_builder.h"

namespace {

using test_pe::bytes;
using test_pe::Section;

ByteView view(const std::vector<uint8_t>& v)
{
    return ByteView{v.data(), v.size()};
}

// Reads the section at its memory_offset in the file bytes, which works because the builder gives
// a section the same file offset and virtual address. A memory_size of 0 gives "<absent>", so a
// section that was not found and an empty one look the same.
std::string contents(const std::vector<uint8_t>& image, const pe_section_vector& s)
{
    if (s.memory_size == 0)
        return "<absent>";
    return std::string(reinterpret_cast<const char*>(image.data() + s.memory_offset), s.memory_size);
}

// Once the section table was accepted, `found` has _UNIFIED_SECTION_MAX entries, indexed by the
// UNIFIED_SECTION_ constants. With a refused table it is empty and `status` is EFI_LOAD_ERROR, so
// check the status before indexing.
struct Lookup {
    EFI_STATUS status;
    std::vector<std::string> found;  // contents per unified section
};

// Builds the overlay in up to two passes over one array: first the base sections, asked for with
// UINT32_MAX, then those of `profile`. What the second pass finds replaces the base entry, and the
// rest stays. For profile 1 in ProfileOverlaysBase, "base-cmdline" survives from the first pass
// and "p1-initrd" comes from the second. Passing UINT32_MAX as `profile` stops after the base.
Lookup lookup(const std::vector<uint8_t>& image, uint32_t profile, bool with_base = true)
{
    const pe_section_header* table;
    size_t n;
    Lookup r{EFI_LOAD_ERROR, {}};
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    if (!pe_section_table_from_base(view(image), &table, &n))
        return r;
    r.status = EFI_SUCCESS;
    if (with_base)
        r.status = pe_locate_profile_sections(table, n, UINT32_MAX, view(image), sections);
    // The array is not cleared between the passes, since the profile has to land on top of the
    // base. A profile that does not exist turns the base pass's EFI_SUCCESS into EFI_NOT_FOUND.
    if (r.status == EFI_SUCCESS && profile != UINT32_MAX)
        r.status = pe_locate_profile_sections(table, n, profile, view(image), sections);
    for (size_t i = 0; i < _UNIFIED_SECTION_MAX; i++)
        r.found.push_back(contents(image, sections[i]));
    return r;
}

// Looking up ".dtbauto" asks the firmware for its devicetree: a system table without
// configuration tables, so that none is found.
class NoFirmwareTables : public testing::Test {
protected:
    // ST points into the fixture object, so TearDown has to clear it before that object is
    // destroyed, or a later test could follow a dangling pointer.
    void SetUp() override { ST = &system_table_; }
    void TearDown() override { ST = nullptr; }

private:
    EFI_SYSTEM_TABLE system_table_{};
};
class PeProfiles : public NoFirmwareTables {};
class PeSections : public NoFirmwareTables {};

// The images differ from a good one by a builder option, or by bytes patched or cut off
// afterwards. An accepted image must also yield exactly one header, named ".ovlan", so a table
// found at the wrong place does not pass.
TEST(PeSectionTable, AcceptsOnlyWellFormedImages)
{
    std::vector<Section> one = {{".ovlan", bytes("kernel")}};
    auto valid = test_pe::build(one);
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        bool valid;
    };
    std::vector<Case> cases = {
        {"valid PE32+", valid, true},
        {"valid PE32", test_pe::build(one, {.magic = 0x10B}), true},
        {"PE header right after the DOS header", test_pe::build(one, {.e_lfanew = 64}), true},
        {"e_lfanew 63", test_pe::build(one, {.e_lfanew = 63}), false},
        {"i386 machine", test_pe::build(one, {.machine = 0x014C}), false},
        {"machine 0 without compatibility", test_pe::build(one, {.machine = 0}), false},
        {"no sections", test_pe::build(one, {.number_of_sections = 0}), false},
        {"bad optional-header magic", test_pe::build(one, {.magic = 0x107}), false},
    };
    auto no_mz = valid;
    no_mz[0] = 'X';
    cases.push_back({"no MZ", no_mz, false});
    auto bad_signature = valid;
    // A PE signature is 'P', 'E' and two zero bytes; this breaks the third byte, which a check of
    // the letters alone would miss.
    bad_signature[test_pe::pe_offset(valid) + 2] = 1;
    cases.push_back({"bad PE signature", bad_signature, false});
    auto far_lfanew = valid;
    // Close enough to the top of 32 bits to wrap: with the 24 bytes of signature and file header
    // added in 32 bits, 0xFFFFFFF0 becomes 8, which looks like an offset inside the image.
    test_pe::put<uint32_t>(far_lfanew, test_pe::E_LFANEW, 0xFFFFFFF0);
    cases.push_back({"e_lfanew beyond the image", far_lfanew, false});
    cases.push_back({"cut inside the DOS header", std::vector<uint8_t>(valid.begin(), valid.begin() + 60), false});
    cases.push_back({"cut inside the section table",
                     std::vector<uint8_t>(valid.begin(), valid.begin() + test_pe::section_table_offset(valid) + 39),
                     false});
    auto many_sections = valid;
    // NumberOfSections follows the 4-byte signature and the 2-byte machine, hence + 6. 0xFFFF
    // headers of 40 bytes would need 2621400 bytes.
    test_pe::put<uint16_t>(many_sections, test_pe::pe_offset(valid) + 6, 0xFFFF);
    cases.push_back({"more section headers than the image holds", many_sections, false});
    // An optional header too small to hold its magic: the bytes read in its place are
    // those of the section table, here a first section named so that they read 0x20B.
    std::vector<Section> magic_named = {{"\x0b\x02", {1}}, {".ovlan", bytes("kernel")}};
    cases.push_back({"optional header of 0 bytes", test_pe::build(magic_named, {.size_of_optional_header = 0}), false});
    // With one byte of optional header, the 0x0B of the real magic stays in place and the first
    // section's name supplies the second byte, 0x02. Read little-endian the pair gives 0x20B
    // again, so only the header's size can give the image away.
    cases.push_back({"optional header of 1 byte",
                     test_pe::build({{"\x02", {1}}, {".ovlan", bytes("kernel")}}, {.size_of_optional_header = 1}),
                     false});
    auto huge_optional = valid;
    // SizeOfOptionalHeader is at 4 + 16 = 20 from the signature. With 0xFFFF the section table
    // would begin 24 + 65535 = 65559 bytes after the signature.
    test_pe::put<uint16_t>(huge_optional, test_pe::pe_offset(valid) + 20, 0xFFFF);
    cases.push_back({"optional header size pointing the table past the end", huge_optional, false});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pe_section_header* table = nullptr;
        size_t n = 0;
        EXPECT_EQ(pe_section_table_from_base(view(c.image), &table, &n), c.valid);
        if (c.valid) {
            EXPECT_EQ(n, 1u);
            EXPECT_TRUE(pe_section_name_equal(table[0].Name, ".ovlan"));
        }
    }

    auto compat = test_pe::build(one, {.machine = 0});
    const pe_section_header* table;
    size_t n;
    EXPECT_TRUE(pe_section_table_from_image(view(compat), true, &table, &n));
}

TEST(PeSectionName, ComparesUpToEightBytes)
{
    struct Case {
        // Nine bytes, because C++ wants room for the literal's NUL even after eight characters.
        // The function gets only a pointer to the field and has to stop after eight bytes by
        // itself. The ".dtb" and ".dtbauto" pairs run both ways, so neither name may match as a
        // prefix of the other.
        const char field[9];
        const char* name;
        bool equal;
    } cases[] = {
        {".dtbauto", ".dtbauto", true},  // eight characters, no NUL in the header
        {".dtb", ".dtb", true},
        {".dtb", ".dtbauto", false},
        {".dtbauto", ".dtb", false},
        {".initrd", ".initrd", true},
        {".initrd", ".INITRD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " vs " + c.name);
        EXPECT_EQ(pe_section_name_equal(reinterpret_cast<const uint8_t*>(c.field), c.name), c.equal);
    }
}

TEST_F(PeProfiles, ProfileOverlaysBase)
{
    auto image = test_pe::build({
        {".ovlan", bytes("kernel")},
        {".cmdline", bytes("base-cmdline")},
        {".osrel", bytes("base-osrel")},
        {".profile", bytes("p0")},
        {".cmdline", bytes("p0-cmdline")},
        {".profile", bytes("p1")},
        {".initrd", bytes("p1-initrd")},
        {".profile", bytes("p2")},
        {".osrel", bytes("p2-osrel")},
        {".osrel", bytes("p2-second-osrel")},
    });
    struct Case {
        uint32_t profile;
        EFI_STATUS status;
        const char* cmdline;
        const char* osrel;
        const char* initrd;
        const char* profile_section;
    } cases[] = {
        {UINT32_MAX, EFI_SUCCESS, "base-cmdline", "base-osrel", "<absent>", "<absent>"},
        {0, EFI_SUCCESS, "p0-cmdline", "base-osrel", "<absent>", "p0"},
        {1, EFI_SUCCESS, "base-cmdline", "base-osrel", "p1-initrd", "p1"},
        {2, EFI_SUCCESS, "base-cmdline", "p2-osrel", "<absent>", "p2"},  // first of two wins
        {3, EFI_NOT_FOUND, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        Lookup r = lookup(image, c.profile);
        ASSERT_EQ(r.status, c.status);
        // The row for profile 3 has null pointers for the expected texts, which must not reach the
        // string comparisons below.
        if (c.status != EFI_SUCCESS)
            continue;
        EXPECT_EQ(r.found[UNIFIED_SECTION_OVLAN], "kernel");
        EXPECT_EQ(r.found[UNIFIED_SECTION_CMDLINE], c.cmdline);
        EXPECT_EQ(r.found[UNIFIED_SECTION_OSREL], c.osrel);
        EXPECT_EQ(r.found[UNIFIED_SECTION_INITRD], c.initrd);
        EXPECT_EQ(r.found[UNIFIED_SECTION_PROFILE], c.profile_section);
    }
}

TEST_F(PeProfiles, ImagesWithoutProfilesAndWithoutBase)
{
    auto plain = test_pe::build({{".ovlan", bytes("kernel")}, {".cmdline", bytes("c")}});
    EXPECT_EQ(lookup(plain, 0).status, EFI_NOT_FOUND);
    EXPECT_EQ(lookup(plain, 1).status, EFI_NOT_FOUND);
    Lookup base = lookup(plain, UINT32_MAX);
    EXPECT_EQ(base.status, EFI_SUCCESS);
    EXPECT_EQ(base.found[UNIFIED_SECTION_CMDLINE], "c");

    // A ".profile" as the very first header leaves the base part empty.
    auto profile_first = test_pe::build({{".profile", bytes("p0")}, {".ovlan", bytes("kernel")}});
    Lookup only_base = lookup(profile_first, UINT32_MAX);
    EXPECT_EQ(only_base.status, EFI_SUCCESS);
    for (const auto& s : only_base.found)
        EXPECT_EQ(s, "<absent>");
    Lookup p0 = lookup(profile_first, 0);
    EXPECT_EQ(p0.found[UNIFIED_SECTION_OVLAN], "kernel");
}

TEST_F(PeSections, SectionsOutsideTheImageArePassedOver)
{
    auto image = test_pe::build({
        {".ovlan", bytes("kernel")},
        {".cmdline", bytes("too-long")},
        {".cmdline", bytes("fits")},
        {".initrd", bytes("wraps")},
        {".osrel", bytes("")},
    });
    // Header i starts at table_offset + 40 * i, with VirtualSize at byte 8 and VirtualAddress at
    // byte 12. Index 1 is the first ".cmdline" and index 3 the ".initrd", so reordering the
    // sections above means changing the patches below.
    size_t table_offset = test_pe::section_table_offset(image);
    // VirtualSize past the end of the image: the next ".cmdline" is taken instead.
    test_pe::put<uint32_t>(image, table_offset + 40 * 1 + 8, static_cast<uint32_t>(image.size()));
    // VirtualAddress + VirtualSize wraps around 32 and lands far outside.
    test_pe::put<uint32_t>(image, table_offset + 40 * 3 + 8, 0x2000);
    // 0xFFFFF000 + 0x2000 is 0x100001000; cut to 32 bits it becomes 0x1000, so a bounds check that
    // adds in 32 bits would not see the overrun.
    test_pe::put<uint32_t>(image, table_offset + 40 * 3 + 12, 0xFFFFF000);
    Lookup r = lookup(image, UINT32_MAX);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.found[UNIFIED_SECTION_OVLAN], "kernel");
    EXPECT_EQ(r.found[UNIFIED_SECTION_CMDLINE], "fits");
    EXPECT_EQ(r.found[UNIFIED_SECTION_INITRD], "<absent>");
    EXPECT_EQ(r.found[UNIFIED_SECTION_OSREL], "<absent>");

    // The same image seen with a smaller size (as if ImageSize said so): the kernel
    // section no longer fits either.
    const pe_section_header* table;
    size_t n;
    ByteView whole = view(image);
    ASSERT_TRUE(pe_section_table_from_base(whole, &table, &n));
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    // Three of the six bytes of "kernel" remain in the view, so the section starts inside it and
    // ends outside. The table was found through the whole image, which leaves the section's own
    // bounds as the reason to pass it over.
    ByteView cut{image.data(), table[0].VirtualAddress + 3};
    pe_locate_profile_sections(table, n, UINT32_MAX, cut, sections);
    EXPECT_EQ(sections[UNIFIED_SECTION_OVLAN].memory_size, 0u);
}

TEST_F(PeSections, VectorFields)
{
    auto image = test_pe::build({{".ovlan", bytes("kernel"), 0x3000}});
    const pe_section_header* table;
    size_t n;
    ASSERT_TRUE(pe_section_table_from_base(view(image), &table, &n));
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    pe_locate_sections(table, n, unified_sections, view(image), sections);
    const auto& k = sections[UNIFIED_SECTION_OVLAN];
    // Six bytes of data with a VirtualSize of 0x3000 keep the two sizes apart: memory takes the
    // full 0x3000, while the file holds only the 0x1000 bytes of raw data that the header names.
    EXPECT_EQ(k.memory_size, 0x3000u);
    EXPECT_EQ(k.memory_offset, table[0].VirtualAddress);
    EXPECT_EQ(k.file_size, 0x1000u);  // min(VirtualSize, SizeOfRawData)
    EXPECT_EQ(k.file_offset, table[0].PointerToRawData);
}

TEST_F(PeSections, MemoryLocateRefusesNonImages)
{
    std::vector<uint8_t> junk(4096, 0x5A);
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    EXPECT_EQ(pe_memory_locate_sections(view(junk), unified_sections, sections), EFI_LOAD_ERROR);
    auto addon = test_pe::build({{".cmdline", bytes("quiet")}});
    EXPECT_EQ(pe_memory_locate_sections(view(addon), unified_sections, sections), EFI_SUCCESS);
    EXPECT_EQ(contents(addon, sections[UNIFIED_SECTION_CMDLINE]), "quiet");
}

}  // namespace
