// The newc writer: the embedded-file archives byte for byte, directory prefixes, file
// entries read back by an independent reader, the size bounds, and growth that the pool
// refuses.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "boot/cpio.h"
#include "boot/pe.h"
#include "fake_firmware/images.h"
#include "newc_reader.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using test_pe::bytes;

// Copies the bytes, so the result does not depend on the slot's buffer staying alive.
std::vector<uint8_t> view_bytes(const iovec& v)
{
    auto* p = static_cast<const uint8_t*>(v.iov_base);
    return std::vector<uint8_t>(p, p + v.iov_len);
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A parse failure
// therefore comes back as an empty list, and callers must check the size before they index.
std::vector<NewcEntry> read_back(const std::vector<uint8_t>& archive)
{
    std::string why;
    auto entries = read_newc(archive, &why);
    EXPECT_TRUE(entries) << why;
    return entries.value_or(std::vector<NewcEntry>{});
}

// (name, mode) of each entry before the end record.
std::vector<std::pair<std::string, uint32_t>> names_and_modes(const std::vector<NewcEntry>& entries)
{
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& e : entries)
        if (e.name != "TRAILER!!!")
            out.emplace_back(e.name, e.mode);
    return out;
}

// An archive the writer is building, freed with the test.
struct Archive {
    // Must stay declared before slot, whose initialiser calls buffer.out(); members are
    // initialised in declaration order.
    PoolPtr<uint8_t> buffer;
    // The writer gets this address so that it can replace the buffer when the archive grows. Read
    // the archive through *slot each time, since an earlier pointer may be stale after an append.
    uint8_t** slot = buffer.out();
    size_t size = 0;
    // The number the next entry will take. It starts at 1 because the end record carries 0.
    uint32_t inode = 1;

    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(*slot, *slot + size); }
};

using Cpio = StubTest;

// Pins the exact bytes, including padding and digit case, which a reader that parses fields could
// let through.
TEST_F(Cpio, EmbeddedProfileArchiveIsExactly380Bytes)
{
    fw().images().set_self_image(test_pe::build({{".ovlan", {1, 2, 3}}, {".profile", bytes("ID=ab")}}));
    EFI_LOADED_IMAGE_PROTOCOL* self = fw().images().self_loaded_image();
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    ASSERT_EQ(pe_memory_locate_sections(loaded_image_view(self), unified_sections, sections), EFI_SUCCESS);
    InitrdSlots slots;

    generate_embedded_initrds(self, sections, slots.slots);

    // Each record is a 110-byte header, the name with its NUL, and the data, with name and data
    // each padded to 4 bytes. Directory: 110 + 7 = 117, padded to 120. File: 110 + 15 = 125,
    // padded to 128, plus 5 data bytes padded to 8, gives 136. End record: 110 + 11 = 121, padded
    // to 124. The lengths are passed explicitly because the literals contain NULs, where a plain
    // C-string constructor would stop. Note the upper-case B in the end record's name size,
    // against the lower-case f in the file's.
    const std::string want = std::string("070701"
                                         "00000001"
                                         "0000416d"
                                         "00000000"
                                         "00000000"
                                         "00000001"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "00000007"
                                         "00000000"
                                         ".extra\0\0\0\0",
                                         120) +
                             std::string("070701"
                                         "00000002"
                                         "00008124"
                                         "00000000"
                                         "00000000"
                                         "00000001"
                                         "00000000"
                                         "00000005"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "0000000f"
                                         "00000000"
                                         ".extra/profile\0\0\0\0"
                                         "ID=ab\0\0\0",
                                         136) +
                             std::string("070701"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "00000001"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "00000000"
                                         "0000000B"
                                         "00000000"
                                         "TRAILER!!!\0\0\0\0",
                                         124);
    ASSERT_EQ(want.size(), 380u);
    std::vector<uint8_t> got = view_bytes(slots.slots[INITRD_PROFILE]);
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    // The image has no sections for these three, so their slots must stay unset rather than hold
    // an archive with no file in it.
    for (initrd_slot empty : {INITRD_PCRSIG, INITRD_PCRPKEY, INITRD_OSREL})
        EXPECT_FALSE(iovec_is_set(slots.slots[empty])) << empty;
}

TEST_F(Cpio, EmbeddedFilesGoToTheirSlotsAndAMissingSectionLeavesItsSlotEmpty)
{
    fw().images().set_self_image(test_pe::build({{".ovlan", {1}},
                                                 {".osrel", bytes("ID=korvane\n")},
                                                 {".pcrpkey", bytes("-----BEGIN PUBLIC KEY-----")},
                                                 {".profile", bytes("")},  // empty: as if absent
                                                 {".cmdline", bytes("quiet")}}));
    EFI_LOADED_IMAGE_PROTOCOL* self = fw().images().self_loaded_image();
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    ASSERT_EQ(pe_memory_locate_sections(loaded_image_view(self), unified_sections, sections), EFI_SUCCESS);
    InitrdSlots slots;

    generate_embedded_initrds(self, sections, slots.slots);

    EXPECT_FALSE(iovec_is_set(slots.slots[INITRD_PCRSIG]));
    EXPECT_FALSE(iovec_is_set(slots.slots[INITRD_PROFILE]));
    struct Case {
        initrd_slot slot;
        const char* name;
        const char* data;
    } cases[] = {
        {INITRD_PCRPKEY, ".extra/tpm2-pcr-public-key.pem", "-----BEGIN PUBLIC KEY-----"},
        {INITRD_OSREL, ".extra/os-release", "ID=korvane\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = read_back(view_bytes(slots.slots[c.slot]));
        // The directory, the file and the end record. This must be an ASSERT, since the lines
        // below index the first two.
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(names_and_modes(entries),
                  (std::vector<std::pair<std::string, uint32_t>>{{".extra", 040555}, {c.name, 0100444}}));
        // Numbering starts again at 1 in each slot's archive; the counter is not shared between
        // slots.
        EXPECT_EQ(entries[0].ino, 1u);
        EXPECT_EQ(entries[1].ino, 2u);
        EXPECT_EQ(entries[1].data, bytes(c.data));
    }
    // An absent or empty section is a normal case, so nothing may be printed for it.
    EXPECT_EQ(console(), "");
}

// The requested mode applies to the last directory alone; the parents get 0555. Names keep the
// path's own text, so "/a//b" gives "/a" and "/a//b": the leading slash makes no entry with an
// empty name, and the doubled slash makes no "/a/" entry.
TEST_F(Cpio, PrefixMakesEveryLeadingDirectory)
{
    struct Case {
        const char* path;
        uint32_t mode;
        std::vector<std::pair<std::string, uint32_t>> want;
    } cases[] = {
        {".extra/credentials", 0500, {{".extra", 040555}, {".extra/credentials", 040500}}},
        {"a/b/c", 0500, {{"a", 040555}, {"a/b", 040555}, {"a/b/c", 040500}}},
        {"/a//b", 0500, {{"/a", 040555}, {"/a//b", 040500}}},
        {"a", 0700, {{"a", 040700}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Archive a;
        ASSERT_EQ(pack_cpio_prefix(c.path, c.mode, &a.inode, a.slot, &a.size), EFI_SUCCESS);
        ASSERT_EQ(pack_cpio_trailer(a.slot, &a.size), EFI_SUCCESS);
        auto entries = read_back(a.bytes());
        EXPECT_EQ(names_and_modes(entries), c.want);
        // Stops before the end record, whose inode is 0. Writing i + 1 < size, not i < size - 1,
        // keeps the bound from wrapping when read_back returned an empty list.
        for (size_t i = 0; i + 1 < entries.size(); i++) {
            EXPECT_EQ(entries[i].ino, i + 1);
            EXPECT_EQ(entries[i].nlink, 1u) << "a directory's link count is 1, not 2";
            EXPECT_EQ(entries[i].namesize, entries[i].name.size() + 1);
        }
        // The counter is left at the next free number: two directories take 1 and 2 and leave 3.
        EXPECT_EQ(a.inode, c.want.size() + 1);
    }
}

TEST_F(Cpio, FileEntriesReadBackFieldByField)
{
    Archive a;
    ASSERT_EQ(pack_cpio_dir("d", 0555, &a.inode, a.slot, &a.size), EFI_SUCCESS);
    // The directory prefix is a narrow string and the file name UTF-16; the writer joins them with
    // a slash, giving "d/a.cred".
    ASSERT_EQ(pack_cpio_one(u"a.cred", "abc", 3, "d", 0400, &a.inode, a.slot, &a.size), EFI_SUCCESS);
    // A null pointer is valid as contents when the length is 0.
    ASSERT_EQ(pack_cpio_one(u"empty", nullptr, 0, "d", 0644, &a.inode, a.slot, &a.size), EFI_SUCCESS);
    // The slash is added even after an empty prefix, so the entry reads back as "/root".
    ASSERT_EQ(pack_cpio_one(u"root", "12345", 5, "", 0444, &a.inode, a.slot, &a.size), EFI_SUCCESS);
    ASSERT_EQ(pack_cpio_trailer(a.slot, &a.size), EFI_SUCCESS);

    auto entries = read_back(a.bytes());
    // Guards the fixed indexes below: four real entries, then the end record at index 4.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(names_and_modes(entries), (std::vector<std::pair<std::string, uint32_t>>{
                                            {"d", 040555}, {"d/a.cred", 0100400}, {"d/empty", 0100644},
                                            {"/root", 0100444}}));
    std::vector<std::vector<uint8_t>> data = {{}, bytes("abc"), {}, bytes("12345")};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(entries[i].name);
        const NewcEntry& e = entries[i];
        EXPECT_EQ(e.ino, i + 1);
        EXPECT_EQ(e.data, data[i]);
        EXPECT_EQ(e.filesize, data[i].size());
        EXPECT_EQ(e.nlink, 1u);
        EXPECT_EQ(e.namesize, e.name.size() + 1);
        for (uint32_t zero : {e.uid, e.gid, e.mtime, e.devmajor, e.devminor, e.rdevmajor, e.rdevminor, e.check})
            EXPECT_EQ(zero, 0u);
    }
    // Header text: lower-case digits in every field the writer makes.
    std::vector<uint8_t> bytes_ = a.bytes();
    // 110 bytes is the 6-character magic plus 13 fields of 8 hex digits. In the expected text,
    // 00008100 is octal 0100400, a regular file with mode 0400, and the name size 9 counts the 8
    // characters of "d/a.cred" and the NUL.
    std::string header(bytes_.begin() + entries[1].offset, bytes_.begin() + entries[1].offset + 110);
    EXPECT_EQ(header, std::string("070701") + "00000002" + "00008100" + "00000000" + "00000000" + "00000001" +
                          "00000000" + "00000003" + "00000000" + "00000000" + "00000000" + "00000000" + "00000009" +
                          "00000000");
    EXPECT_EQ(entries[4].ino, 0u) << "the end record's inode is 0 whatever the counter holds";
    // Four entries took 1 to 4; the end record takes no number, so the counter stays at 5.
    EXPECT_EQ(a.inode, 5u);
}

TEST_F(Cpio, NameAndContentBounds)
{
    // The name size is prefix + 1 + name + 1. For {3, 4, 5} that is 9, so 110 + 9 = 119 pads to
    // 120 and the 5 content bytes pad to 8. In the largest accepted names, 110 + 0xFFFFFFFF =
    // 0x10000006D pads to 0x100000070. The last two rows wrap size_t itself: SIZE_MAX + 1 + 2
    // would come out as 2, a plausible name size, and rounding SIZE_MAX - 1 up to 4 would give 0.
    // Sums must be checked before they are used.
    struct Case {
        size_t prefix, name, contents;
        EFI_STATUS status;
        uint32_t name_size;
        size_t entry_size;
    } cases[] = {
        {3, 4, 5, EFI_SUCCESS, 9, 120 + 8},
        {6, 7, 0xFFFFFFFF, EFI_SUCCESS, 15, 128 + 0x100000000},
        // Prefix, "/", name and NUL fill the 32-bit name-size field exactly.
        {0xFFFFFFFD, 0, 0, EFI_SUCCESS, 0xFFFFFFFF, 0x100000070},
        {0, 0xFFFFFFFD, 0, EFI_SUCCESS, 0xFFFFFFFF, 0x100000070},
        // One more would wrap the field to 0.
        {0xFFFFFFFE, 0, 0, EFI_OUT_OF_RESOURCES, 0, 0},
        {1, 0xFFFFFFFD, 0, EFI_OUT_OF_RESOURCES, 0, 0},
        {SIZE_MAX, 1, 0, EFI_OUT_OF_RESOURCES, 0, 0},
        {1, 1, SIZE_MAX - 1, EFI_OUT_OF_RESOURCES, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefix << " + " << c.name << ", " << c.contents);
        // Preset to 0, which is also what the refused rows expect, so a partial result left behind
        // by a failing call would show.
        uint32_t name_size = 0;
        size_t entry_size = 0;
        EXPECT_EQ(cpio_file_entry_size(c.prefix, c.name, c.contents, &name_size, &entry_size), c.status);
        EXPECT_EQ(name_size, c.name_size);
        EXPECT_EQ(entry_size, c.entry_size);
    }

    // Refused before anything is appended: contents of 4 GiB, an exhausted counter.
    Archive a;
    // One entry goes in first, so the comparison with before has real content to protect.
    ASSERT_EQ(pack_cpio_dir("d", 0555, &a.inode, a.slot, &a.size), EFI_SUCCESS);
    std::vector<uint8_t> before = a.bytes();
    uint64_t allocations = fw().calls().count("AllocatePool");
    static const char some[1] = {0};
    // The size field has 32 bits, so 4 GiB does not fit. The buffer holds a single byte, so the
    // refusal has to come before the contents are read. Its status differs from the one for an
    // exhausted counter.
    EXPECT_EQ(pack_cpio_one(u"big", some, size_t{1} << 32, "d", 0400, &a.inode, a.slot, &a.size), EFI_LOAD_ERROR);
    // UINT32_MAX means that no number is left. It is never handed out, and the refused calls must
    // leave the counter there rather than wrap it to 0.
    a.inode = UINT32_MAX;
    EXPECT_EQ(pack_cpio_one(u"f", "x", 1, "d", 0400, &a.inode, a.slot, &a.size), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pack_cpio_dir("e", 0555, &a.inode, a.slot, &a.size), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pack_cpio_prefix("e/f", 0555, &a.inode, a.slot, &a.size), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(a.bytes(), before);
    EXPECT_EQ(a.inode, UINT32_MAX);
    a.inode = UINT32_MAX - 1;
    EXPECT_EQ(pack_cpio_one(u"f", "x", 1, "d", 0400, &a.inode, a.slot, &a.size), EFI_SUCCESS)
        << "inode 4294967294 is the last one";
    EXPECT_GT(fw().calls().count("AllocatePool"), allocations);
}

// The pool refusing to grow an archive is a status, not a halt: an archive is built from
// files on the boot partition, whose size nothing bounds.
TEST_F(Cpio, GrowthThePoolRefusesLeavesTheArchiveAsItWas)
{
    // Each row appends to an archive that already holds one directory, so a failed growth has a
    // buffer, a size and a counter to preserve.
    struct Case {
        const char* what;
        std::function<EFI_STATUS(Archive&)> append;
    } cases[] = {
        {"file", [](Archive& a) { return pack_cpio_one(u"f", "abc", 3, "d", 0400, &a.inode, a.slot, &a.size); }},
        {"directory", [](Archive& a) { return pack_cpio_dir("e", 0555, &a.inode, a.slot, &a.size); }},
        {"prefix", [](Archive& a) { return pack_cpio_prefix("e/f", 0555, &a.inode, a.slot, &a.size); }},
        {"end record", [](Archive& a) { return pack_cpio_trailer(a.slot, &a.size); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Archive a;
        ASSERT_EQ(pack_cpio_dir("d", 0555, &a.inode, a.slot, &a.size), EFI_SUCCESS);
        std::vector<uint8_t> before = a.bytes();
        uint8_t* buffer = *a.slot;
        uint32_t inode = a.inode;
        // Set after the first directory is in place, since that append needs the pool too.
        fw().calls().fail_every("AllocatePool", EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(c.append(a), EFI_OUT_OF_RESOURCES);
        // Cleared at once, or the first directory of the next case would fail as well.
        fw().calls().clear_injections();
        // The address is compared as well as the bytes: the caller's pointer must still be the
        // original buffer, not an equal copy.
        EXPECT_EQ(*a.slot, buffer);
        EXPECT_EQ(a.bytes(), before);
        EXPECT_EQ(a.inode, inode);
    }

    // The current count plus 2 picks the second allocation from here. The first one succeeds, so
    // the failure hits an archive already begun, at the step that adds the file, as the message
    // checked below shows.
    fw().calls().fail("AllocatePool", fw().calls().count("AllocatePool") + 2, EFI_OUT_OF_RESOURCES);
    // A recognisable non-null marker, never dereferenced. If it is still there afterwards, the
    // failed call did not store a half-built archive or clear the output.
    iovec out = {reinterpret_cast<void*>(1), 1};
    EXPECT_EQ(pack_cpio_literal("ID=1", 4, ".extra", u"profile", 0555, 0444, &out), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(out.iov_base, reinterpret_cast<void*>(1)) << "no archive handed out";
    EXPECT_NE(console().find("@pack_cpio_literal: Failed to pack cpio file profile: Out of resources"),
              std::string::npos)
        << console();
}

}  // namespace
