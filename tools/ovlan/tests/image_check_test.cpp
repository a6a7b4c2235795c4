// The header checker on the built test image: it passes, and each
// corruption of a header value or of a relation between them is caught
// with a message naming it. The image builder refuses to write images
// that the checker would fail.
#include <gtest/gtest.h>

#include "image_builder.h"
#include "image_facts.h"
#include "image_layout.h"
#include "image_rules.h"
#include "test_files.h"

using namespace ovlan;
using namespace ovlan::layout;

namespace {

struct Built {
    std::vector<uint8_t> image;
    SetupFacts setup;
    PmFacts pm;
};

// The image and the facts are loaded once, on the first call, and shared by all tests here. They
// are const, so a test that wants to damage something works on a copy. A load or parse failure is
// reported in whichever test calls first.
const Built& built()
{
    static const Built b = [] {
        Built r;
        std::string error;
        r.image = load(OVLAN_IMAGE);
        std::vector<uint8_t> setup_elf = load(OVLAN_SETUP_ELF), pm_elf = load(OVLAN_PM_ELF);
        EXPECT_TRUE(read_setup_facts(view_of(setup_elf), &r.setup, &error)) << error;
        EXPECT_TRUE(read_pm_facts(view_of(pm_elf), &r.pm, &error)) << error;
        return r;
    }();
    return b;
}

// Joins the messages, one per line, so that a single find can search all of them and a failed
// assertion prints the whole list.
std::string failures(const CheckResult& r)
{
    std::string s;
    for (const std::string& f : r.failures)
        s += f + "\n";
    return s;
}

} // namespace

TEST(ImageCheck, BuiltImagePassesEveryCheck)
{
    const Built& b = built();
    CheckResult r = check_image(view_of(b.image), b.setup, b.pm);
    EXPECT_TRUE(r.ok()) << failures(r);
    // A lower bound on the number of checks that ran, so that a check which stopped early cannot
    // count as a pass.
    EXPECT_GT(r.checks, 150u);
    // The relations of the layout, spelled out once more on the file itself.
    const std::vector<uint8_t>& img = b.image;
    uint32_t syssize = get_le<uint32_t>(img, OVLAN_HDR(syssize));
    // syssize counts 16-byte units, setup_sects the 512-byte sectors behind the first one. With
    // setup_sects 3 and syssize 0x100 the file would have 4096 + 2048 = 6144 bytes.
    EXPECT_EQ(uint64_t{syssize} * 16 + (img[OVLAN_HDR(setup_sects)] + 1u) * 512, img.size());
    uint32_t payload = pm_start + get_le<uint32_t>(img, OVLAN_HDR(payload_offset));
    EXPECT_EQ(get_le<uint32_t>(img, payload), 0xFD2FB528u);
    uint32_t length = get_le<uint32_t>(img, OVLAN_HDR(payload_length));
    // payload_length includes the size trailer, so the decompressed size sits in the last four
    // bytes of that range.
    EXPECT_EQ(get_le<uint32_t>(img, payload + length - 4), b.pm.payload_unpacked_size);
    uint32_t handover = get_le<uint32_t>(img, OVLAN_HDR(handover_offset));
    EXPECT_EQ(handover, b.pm.handover_32);
    // The header gives only the 32-bit handover entry; a 64-bit loader adds 0x200 to it, so the
    // distance between the two entries is fixed.
    EXPECT_EQ(handover + 0x200, b.pm.handover_64);
    EXPECT_EQ(get_le<uint32_t>(img, pm_start + get_le<uint32_t>(img, OVLAN_HDR(kernel_info_offset))), 0x506F544Fu);
}

TEST(ImageCheck, CatchesEveryKindOfCorruption)
{
    const Built& b = built();
    uint32_t payload = pm_start + b.pm.payload_start;
    size_t text = section_table_at + sec::text * section_header_size;
    size_t data = section_table_at + sec::data * section_header_size;
    // One damaged byte: its file offset, the bits to flip and a part of the message that must
    // appear. Because the mask is not zero, the byte differs from the built one whatever its value
    // was.
    struct Case {
        const char* name;
        size_t at;
        uint8_t xor_mask;
        const char* message;
    } cases[] = {
        {"DOS magic", dos_magic_at, 0x01, "DOS header magic"},
        {"machine", coff_at + coff::machine, 0x01, "COFF Machine"},
        {"NX flag", optional_at + opt::dll_characteristics + 1, 0x01, "DllCharacteristics"},
        {"image version", optional_at + opt::major_image_version, 0x03, "MajorImageVersion"},
        {"entry point", optional_at + opt::address_of_entry_point, 0x10, "AddressOfEntryPoint"},
        {"SizeOfImage", optional_at + opt::size_of_image + 1, 0x10, "SizeOfImage"},
        {"relocation directory", optional_at + opt::data_directories + 5 * 8, 0x01, "data directories"},
        {".text size", text + sec::virtual_size + 1, 0x02, "section .text VirtualSize"},
        {".data address", data + sec::virtual_address + 1, 0x10, "section .data VirtualAddress"},
        {"filler", 0x1A0, 0x01, "filler before the setup header"},
        {"setup_sects", OVLAN_HDR(setup_sects), 0x01, "setup_sects"},
        {"syssize", OVLAN_HDR(syssize), 0x01, "syssize x 16 + (setup_sects + 1) x 512"},
        {"jump", OVLAN_HDR(jump) + 1, 0x02, "jump distance"},
        {"boot flag", OVLAN_HDR(boot_flag), 0x01, "boot_flag"},
        {"version", OVLAN_HDR(version), 0x01, "version"},
        {"loadflags", OVLAN_HDR(loadflags), 0x80, "loadflags"},
        {"xloadflags", OVLAN_HDR(xloadflags), 0x80, "xloadflags"},
        {"payload_offset", OVLAN_HDR(payload_offset), 0x01, "payload_offset"},
        {"payload_length", OVLAN_HDR(payload_length), 0x01, "payload_length"},
        {"init_size", OVLAN_HDR(init_size) + 1, 0x10, "init_size"},
        {"handover_offset", OVLAN_HDR(handover_offset), 0x10, "handover_offset"},
        {"kernel_info_offset", OVLAN_HDR(kernel_info_offset), 0x04, "kernel_info_offset"},
        {"real-mode code", setup_code_at + 2, 0x01, "the real-mode part differs from the linked one"},
        {".compat entry", compat_table_at + 4, 0x01, ".compat entry point"},
        {".compat end", compat_table_at + 8, 0x01, ".compat table end"},
        {"release text terminator", kernel_release_end - 1, 0x41, "kernel release text terminator"},
        {"setup signature", setup_signature_at, 0x01, "setup signature"},
        {"zero tail", setup_zero_at + 0x10, 0x01, "zero bytes behind the setup signature"},
        {"frame magic", payload, 0x01, "zstd frame magic"},
        {"window descriptor", payload + 5, 0x08, "zstd window descriptor"},
        {"frame contents", payload + 64, 0x55, "the payload does not decompress"},
        {"size trailer", payload + b.pm.payload_compressed_size - 4, 0x01, "payload size trailer"},
        {"kernel_info", pm_start + b.pm.kernel_info, 0x01, "kernel_info header"},
        {"handover code", pm_start + b.pm.handover_64, 0x01, "the protected-mode part differs from the linked one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the damage of one from hiding or causing the failure of
        // the next; at() throws if an offset lies outside the image.
        std::vector<uint8_t> img = b.image;
        img.at(c.at) ^= c.xor_mask;
        CheckResult r = check_image(view_of(img), b.setup, b.pm);
        EXPECT_FALSE(r.ok());
        // Other failures may stand beside the expected one, since a single byte can break several
        // relations at once.
        EXPECT_NE(failures(r).find(c.message), std::string::npos) << failures(r);
    }

    std::vector<uint8_t> longer = b.image;
    // Adds 512 zero bytes at the end. No existing byte changes, so only the comparison with the
    // real file length can notice it.
    longer.resize(longer.size() + 0x200);
    EXPECT_NE(failures(check_image(view_of(longer), b.setup, b.pm)).find("the file is"), std::string::npos);
}

// No byte of the headers, the .compat table, the setup signature or
// kernel_info can change unnoticed: each of them has a fixed value or one
// the build derives.
TEST(ImageCheck, EveryHeaderByteIsPinned)
{
    const Built& b = built();
    // Half-open ranges of file offsets: the second number is the first byte no longer tested.
    const std::pair<size_t, size_t> ranges[] = {
        {0, setup_header_end},
        {compat_table_at, compat_table_at + compat_table_size},
        {setup_signature_at, setup_signature_at + 4},
        {pm_start + b.pm.kernel_info, pm_start + b.pm.kernel_info + 16},
    };
    std::vector<uint8_t> img = b.image;
    for (const auto& [from, to] : ranges)
        for (size_t at = from; at < to; at++) {
            // Flips the lowest bit, checks, and flips it back. The same mask applied twice
            // restores the byte, so one copy of the image serves the whole loop and just one byte
            // is wrong at a time.
            img[at] ^= 0x01;
            EXPECT_FALSE(check_image(view_of(img), b.setup, b.pm).ok()) << "byte " << std::hex << at;
            img[at] ^= 0x01;
        }
}

// The in-place decompression margin is what keeps the legacy path safe: an
// init_size without it leaves the output overtaking the compressed input.
TEST(ImageCheck, InitSizeCoversInPlaceDecompression)
{
    const Built& b = built();
    // The compressed size includes the four trailer bytes, so this is the end of the trailer, not
    // of the frame.
    uint64_t payload_end = b.pm.payload_start + b.pm.payload_compressed_size;
    EXPECT_EQ(get_le<uint32_t>(b.image, OVLAN_HDR(init_size)), required_init_size(b.pm));
    // Two lower bounds, for the placed kernel and for the unpacked payload with its margin; both
    // add the bytes of the protected-mode part that follow the payload. With image_size 0x50000,
    // payload_end 0x40000 and kernel_mem_size 0x600000, the first asks for at least 0x610000.
    EXPECT_GE(required_init_size(b.pm), b.pm.image_size - payload_end + b.pm.kernel_mem_size);
    EXPECT_GE(required_init_size(b.pm), b.pm.image_size - payload_end + b.pm.payload_unpacked_size + 4 + 0x20000);
}

TEST(ImageBuilder, RefusesImagesThatBreakTheLayout)
{
    const Built& b = built();
    std::vector<uint8_t> image;
    std::string error;
    ASSERT_TRUE(build_image(b.setup, b.pm, "korvane-test-kernel 1.0", &image, &error)) << error;
    // Building again from the same facts must give the same bytes. This also ties the release text
    // passed here to the one in the built image.
    EXPECT_EQ(image, b.image);

    struct Case {
        const char* name;
        // Changes either set of facts. The lambdas capture nothing, which is what lets them
        // convert to this plain function pointer.
        void (*mutate)(SetupFacts&, PmFacts&);
        const char* message;
    } cases[] = {
        {"handover entries not 0x200 apart", [](SetupFacts&, PmFacts& pm) { pm.handover_64 += 0x10; },
         "efi_handover_entry_64 does not lie 0x200 behind"},
        {"64-bit entry moved", [](SetupFacts&, PmFacts& pm) { pm.boot_entry_64 = 0x210; }, "boot_entry_64 is at 0x210"},
        {"no page-table area", [](SetupFacts&, PmFacts& pm) { pm.spare_top_table = pm.page_table_area; },
         "the page-table area (0x20000)"},
        {"setup code elsewhere", [](SetupFacts& s, PmFacts&) { s.setup_entry = 0x270; },
         "not where the jump lands"},
        {"no setup signature", [](SetupFacts& s, PmFacts&) { s.bytes[setup_signature_at] = 0; }, "setup signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mutation works on copies, because the shared facts also serve the remaining cases
        // and tests.
        SetupFacts setup = b.setup;
        PmFacts pm = b.pm;
        c.mutate(setup, pm);
        EXPECT_FALSE(build_image(setup, pm, "korvane-test-kernel 1.0", &image, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // Release texts the builder must refuse: one of 96 characters, and one with a tab in it.
    EXPECT_FALSE(build_image(b.setup, b.pm, std::string(96, 'x'), &image, &error));
    EXPECT_FALSE(build_image(b.setup, b.pm, "tab\there", &image, &error));
}
