// Which way into the kernel image its headers choose, and the refusal of buffers that are
// not acceptable PE images, truncated ones included.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "boot/kernel-handover.h"
#include "pe_builder.h"

namespace {

using test_pe::bytes;
using test_pe::Section;

// Entries are joined without padding or a closing entry, so a reader finds the next one by the
// size byte of the one before, and the table may end with the section.
std::vector<uint8_t> compat_table(std::initializer_list<std::vector<uint8_t>> entries)
{
    std::vector<uint8_t> t;
    for (const auto& e : entries)
        t.insert(t.end(), e.begin(), e.end());
    return t;
}

// type, size, machine, entry point
std::vector<uint8_t> entry(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry_point)
{
    // At least 8 bytes are reserved so that the writes below stay in range even for sizes 0 and 6.
    // The size byte keeps the claimed value, so it can disagree with the bytes present.
    std::vector<uint8_t> e(size < 8 ? 8 : size, 0);
    e[0] = type;
    e[1] = size;
    test_pe::put<uint16_t>(e, 2, machine);
    test_pe::put<uint32_t>(e, 4, entry_point);
    return e;
}

// An empty `compat` leaves the section out instead of adding an empty one. When present it is the
// second section, which MalformedBuffersAreBadImages counts on when it patches the second header.
std::vector<uint8_t> kernel(uint16_t machine, uint16_t major_image_version, std::vector<uint8_t> compat)
{
    std::vector<Section> sections = {{".text", std::vector<uint8_t>(16, 0xC3)}};
    if (!compat.empty())
        sections.push_back({".compat", compat});
    return test_pe::build(sections, {.machine = machine, .major_image_version = major_image_version});
}

TEST(KernelEntry, PathSelection)
{
    // `way` and `compat_entry` are compared only when `status` is EFI_SUCCESS; for a refused image
    // they are placeholders.
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        EFI_STATUS status;
        kernel_entry_way way;
        uint32_t compat_entry;
    };
    const auto x64 = entry(1, 8, 0x8664, 0x1234);
    auto oversized = x64;
    oversized[1] = 9;  // one byte more than the section holds
    // The last case uses an optional header of 60 bytes because SizeOfImage occupies bytes 56 to
    // 59 of it, so 60 is the smallest size that contains the field.
    std::vector<Case> cases = {
        {"x86-64, version 3: native without reading .compat", kernel(0x8664, 3, x64), EFI_SUCCESS,
         kernel_entry_way::native, 0},
        {"version 0 takes the handover even on x86-64", kernel(0x8664, 0, {}), EFI_SUCCESS,
         kernel_entry_way::handover, 0},
        {"machine 0 with an x86-64 entry: native with the compat entry", kernel(0, 3, x64), EFI_SUCCESS,
         kernel_entry_way::native, 0x1234},
        {"machine 0 with entry point 0: handover", kernel(0, 3, entry(1, 8, 0x8664, 0)), EFI_SUCCESS,
         kernel_entry_way::handover, 0},
        {"an i386 entry is stepped over", kernel(0, 3, compat_table({entry(1, 8, 0x014C, 0x99), entry(1, 8, 0x8664, 0x42)})),
         EFI_SUCCESS, kernel_entry_way::native, 0x42},
        {"a longer entry is stepped over by its size",
         kernel(0, 3, compat_table({entry(2, 12, 0x8664, 0x99), entry(1, 8, 0x8664, 0x42)})), EFI_SUCCESS,
         kernel_entry_way::native, 0x42},
        {"type 0 ends the table", kernel(0, 3, compat_table({entry(0, 8, 0x8664, 0x99), x64})), EFI_SUCCESS,
         kernel_entry_way::handover, 0},
        {"size 0 ends the table", kernel(0, 3, compat_table({entry(1, 0, 0x8664, 0x99), x64})), EFI_SUCCESS,
         kernel_entry_way::handover, 0},
        {"an entry larger than what is left ends the table", kernel(0, 3, oversized), EFI_SUCCESS,
         kernel_entry_way::handover, 0},
        {"an entry shorter than 8 bytes does not count", kernel(0, 3, compat_table({entry(1, 6, 0x8664, 0x1234)})),
         EFI_SUCCESS, kernel_entry_way::handover, 0},
        {"machine 0 without .compat: handover", kernel(0, 3, {}), EFI_SUCCESS, kernel_entry_way::handover, 0},
        {"i386 image: refused", kernel(0x014C, 3, {}), EFI_LOAD_ERROR, kernel_entry_way::native, 0},
        {"an optional header that just holds SizeOfImage",
         test_pe::build({{".text", {0xC3}}}, {.major_image_version = 0, .size_of_optional_header = 60}), EFI_SUCCESS,
         kernel_entry_way::handover, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_entry e{};
        // The view borrows the bytes of `c.image`, which stay in place for the whole check.
        ASSERT_EQ(kernel_choose_entry(ByteView{c.image.data(), c.image.size()}, &e), c.status);
        if (c.status != EFI_SUCCESS)
            continue;
        EXPECT_EQ(e.way, c.way);
        EXPECT_EQ(e.compat_entry_point, c.compat_entry);
    }
}

TEST(KernelEntry, HandoverCarriesSizeOfImage)
{
    // Image version 0 is what leads to the handover here, as the machine is x86-64 and would
    // otherwise enter natively.
    auto image = kernel(0x8664, 0, {});
    kernel_entry e{};
    ASSERT_EQ(kernel_choose_entry(ByteView{image.data(), image.size()}, &e), EFI_SUCCESS);
    EXPECT_EQ(e.way, kernel_entry_way::handover);
    // This holds because the builder's SizeOfImage equals the length of the buffer it returns.
    EXPECT_EQ(e.size_of_image, image.size());
}

TEST(KernelEntry, MalformedBuffersAreBadImages)
{
    // The same image is accepted in PathSelection, so a refusal of a buffer derived from it below
    // comes from the damage done to it.
    auto good = kernel(0, 3, entry(1, 8, 0x8664, 0x1234));
    size_t table = test_pe::section_table_offset(good);

    struct Case {
        const char* what;
        std::vector<uint8_t> image;
    };
    // Section headers take 40 bytes each, so cutting at `table + 50` leaves the first one whole
    // and the second one 10 bytes long.
    std::vector<Case> cases = {
        {"empty", {}},
        {"DOS header only", std::vector<uint8_t>(good.begin(), good.begin() + 64)},
        {"cut in the PE header", std::vector<uint8_t>(good.begin(), good.begin() + test_pe::pe_offset(good) + 10)},
        {"cut in the section table", std::vector<uint8_t>(good.begin(), good.begin() + table + 50)},
        {"e_lfanew 63", test_pe::build({{".text", {1}}}, {.e_lfanew = 63})},
        {"no sections", test_pe::build({{".text", {1}}}, {.number_of_sections = 0})},
    };
    // The section table placed right after the COFF header (optional header size 0) and
    // the buffer ending with it: the image version and size lie outside.
    auto no_optional = good;
    // Counted from the PE signature, the number of sections is at 6 and the optional header's size
    // at 20. One section is declared because only one header is copied below.
    test_pe::put<uint16_t>(no_optional, test_pe::pe_offset(good) + 6, 1);
    test_pe::put<uint16_t>(no_optional, test_pe::pe_offset(good) + 20, 0);
    // The signature's 4 bytes and the COFF header's 20 put the section table at 24 once the
    // optional header has size 0.
    size_t short_table = test_pe::pe_offset(good) + 24;
    memcpy(no_optional.data() + short_table, good.data() + table, 40);
    no_optional.resize(short_table + 40);
    // The magic lies at the same offset as the section header just copied, so it overwrites the
    // first two bytes of the section's name. It has to be written after the memcpy.
    test_pe::put<uint16_t>(no_optional, test_pe::pe_offset(good) + 24, 0x20B);  // magic still readable
    cases.push_back({"optional header outside the buffer", no_optional});
    // Optional headers too small for the fields the choice reads: the section table lies
    // where MajorImageVersion and SizeOfImage would be.
    std::vector<Section> two = {{".text", {0xC3}}, {".compat", entry(1, 8, 0x8664, 0x1234)}};
    // With 2 bytes of optional header, the second section header starts at 42. MajorImageVersion,
    // at 44, would be read from the letters of ".compat".
    cases.push_back({"optional header of the magic alone", test_pe::build(two, {.size_of_optional_header = 2})});
    // At 59 the last byte of SizeOfImage would already be the first byte of the section table.
    cases.push_back({"optional header one byte short of SizeOfImage",
                     test_pe::build(two, {.size_of_optional_header = 59})});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_entry e{};
        EXPECT_EQ(kernel_choose_entry(ByteView{c.image.data(), c.image.size()}, &e), EFI_LOAD_ERROR);
    }

    // A ".compat" section whose contents lie outside the buffer is passed over: no entry.
    auto outside = good;
    // `table + 40` is the header of ".compat", and 8 bytes into it is VirtualSize. A size equal to
    // the whole buffer runs past the end from any address above 0.
    test_pe::put<uint32_t>(outside, table + 40 + 8, static_cast<uint32_t>(outside.size()));
    kernel_entry e{};
    // Unlike the cases above, this image is still accepted: it is treated like machine 0 without a
    // ".compat" section.
    ASSERT_EQ(kernel_choose_entry(ByteView{outside.data(), outside.size()}, &e), EFI_SUCCESS);
    EXPECT_EQ(e.way, kernel_entry_way::handover);
}

}  // namespace
