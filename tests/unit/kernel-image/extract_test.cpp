// Kernel extraction: the real decoder, built as the image builds it, on
// payloads made by the system's zstd library.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "early_heap.h"
#include "extract.h"
#include "fake_build_constants.h"
#include "fake_hw.h"
#include "host_zstd.h"
#include "synthetic_kernel.h"

namespace {

using synthetic::LINK_PHYS;
using synthetic::LINK_VIRT;

// 8 MiB, well beyond the small kernel's end at offset 0x201000. Both the mapping in Output and the
// buffer size in view_of() come from it.
constexpr uint64_t BUFFER = 8u << 20;

// The error callback is a plain function pointer without a context argument, so messages are
// gathered in a global that the fixture and the loops clear.
std::vector<std::string> errors;
void record_error(const char* message)
{
    errors.emplace_back(message);
}

// A placement buffer of its own pages, so that overruns fault.
class Output {
public:
    Output()
    {
        base_ = static_cast<uint8_t*>(mmap(nullptr, BUFFER, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // The fill marks bytes that nothing has written, which later tests look for.
        memset(base_, 0xCC, BUFFER);
    }
    ~Output() { munmap(base_, BUFFER); }
    uint64_t address() const { return reinterpret_cast<uint64_t>(base_); }
    uint8_t* at(uint64_t offset) { return base_ + offset; }
    template <class T> T read(uint64_t offset)
    {
        T v;
        memcpy(&v, base_ + offset, sizeof v);
        return v;
    }

private:
    uint8_t* base_;
};

payload_view view_of(const std::vector<uint8_t>& payload, uint32_t unpacked)
{
    // The view only points into the payload, which must stay alive until unpacking is done. The
    // 0x400000 matches the relocation limit that EmptyListsAndTheBoundary probes.
    return {payload.data(), static_cast<uint32_t>(payload.size()), unpacked, 0x400000, BUFFER};
}

// Two segments, code at LINK_PHYS and data 0x200000 above it, with the fields to relocate at
// 0x100, 0x200 and 0x300 of the code. They are written over the i * 13 pattern, so patched fields
// can be told from bytes that are merely copied. The relocation lists name the fields by virtual
// address.
synthetic::Kernel small_kernel()
{
    synthetic::Kernel k;
    k.entry = LINK_PHYS + 0x123;
    synthetic::Segment text{LINK_PHYS, std::vector<uint8_t>(0x3000)};
    for (size_t i = 0; i < text.bytes.size(); i++)
        text.bytes[i] = static_cast<uint8_t>(i * 13);
    uint64_t target = LINK_VIRT + 0x2000;
    memcpy(text.bytes.data() + 0x100, &target, 8);
    uint32_t t32 = static_cast<uint32_t>(LINK_VIRT + 0x1000);
    memcpy(text.bytes.data() + 0x200, &t32, 4);
    uint32_t wraps = 0xFFFFFFF0;
    memcpy(text.bytes.data() + 0x300, &wraps, 4);
    synthetic::Segment data{LINK_PHYS + 0x200000, std::vector<uint8_t>(0x1000, 0x5A)};
    k.segments = {text, data};
    k.relocs64 = {LINK_VIRT + 0x100};
    k.relocs32 = {LINK_VIRT + 0x200, LINK_VIRT + 0x300};
    return k;
}

class Extraction : public testing::Test {
protected:
    void SetUp() override
    {
        errors.clear();
        fake_hw::reset();
        early_heap = {};
    }
    void TearDown() override
    {
        // A run that returns must have released its blocks, on failure too, and the last release
        // rewinds the cursor. Tests whose runs halt clear the heap themselves, as a halted run
        // does not get to release anything.
        EXPECT_EQ(early_heap.live_blocks, 0);
        EXPECT_EQ(early_heap.cursor, early_heap.start);
    }
    Output out;
};

TEST_F(Extraction, RoundTripPlacesSegmentsAndRelocates)
{
    auto image = synthetic::build(small_kernel());
    auto payload = host_zstd::compress_payload(image);
    // The shift is the same for physical and virtual addresses, so the distance from LINK_PHYS is
    // what each listed field grows by.
    uint64_t delta = 0x2600000 - LINK_PHYS;
    uint64_t entry = 0;
    auto stop = FAKE_HW_RUN(entry = unpack_payload(view_of(payload, image.size()), out.address(), LINK_PHYS + delta,
                                                    record_error));
    ASSERT_EQ(stop, fake_hw::Stop::none);
    EXPECT_TRUE(errors.empty());
    // The entry comes back as an offset into the output buffer, not as an address, and so does not
    // depend on the shift.
    EXPECT_EQ(entry, 0x123u);
    EXPECT_EQ(out.read<uint64_t>(0x100), LINK_VIRT + 0x2000 + delta);
    EXPECT_EQ(out.read<uint32_t>(0x200), static_cast<uint32_t>(LINK_VIRT + 0x1000 + delta));
    EXPECT_EQ(out.read<uint32_t>(0x300), static_cast<uint32_t>(0xFFFFFFF0 + delta));  // wraps mod 2^32
    // 0x1001 * 13 is 0xD00D, so the byte expected is 0x0D: code outside the listed fields is
    // copied unchanged.
    EXPECT_EQ(out.read<uint8_t>(0x1001), static_cast<uint8_t>(0x1001 * 13));
    EXPECT_EQ(out.read<uint8_t>(0x200000), 0x5A);
    EXPECT_EQ(out.read<uint8_t>(0x200FFF), 0x5A);
}

TEST_F(Extraction, NoRelocationAtTheLinkAddress)
{
    auto k = small_kernel();
    k.relocs32 = {LINK_VIRT + 0x7FFFFFF0};  // out of range: would stop if it were read
    auto image = synthetic::build(k);
    auto payload = host_zstd::compress_payload(image);
    uint64_t entry = 0;
    auto stop = FAKE_HW_RUN(entry = unpack_payload(view_of(payload, image.size()), out.address(), LINK_PHYS, record_error));
    ASSERT_EQ(stop, fake_hw::Stop::none);
    EXPECT_EQ(entry, 0x123u);
    EXPECT_EQ(out.read<uint64_t>(0x100), LINK_VIRT + 0x2000);
}

TEST_F(Extraction, EmptyListsAndTheBoundary)
{
    // An 8-byte field at 0x3FFFFC ends at 0x400004, just as a 4-byte field at 0x400000 does; one
    // byte later it is refused. The buffer is larger than the limit, so the accepted fields at the
    // edge are still patched inside the mapping.
    struct Case {
        std::vector<uint64_t> r64, r32;
        fake_hw::Stop stop;
    } cases[] = {
        {{}, {LINK_VIRT + 0x200}, fake_hw::Stop::none},
        {{LINK_VIRT + 0x100}, {}, fake_hw::Stop::none},
        {{}, {LINK_VIRT + 0x400000}, fake_hw::Stop::none},      // exactly at the limit
        {{}, {LINK_VIRT + 0x400001}, fake_hw::Stop::halted},    // one byte above it
        // The limit is the last start of a 4-byte field: an 8-byte field must
        // end where such a field ends.
        {{LINK_VIRT + 0x3FFFFC}, {}, fake_hw::Stop::none},
        {{LINK_VIRT + 0x3FFFFD}, {}, fake_hw::Stop::halted},
        {{LINK_VIRT + 0x400000}, {}, fake_hw::Stop::halted},
        {{LINK_VIRT - 8}, {}, fake_hw::Stop::halted},           // below the output
    };
    for (const auto& c : cases) {
        auto offsets = [](const std::vector<uint64_t>& list) {
            std::string text;
            for (uint64_t r : list)
                text += " " + std::to_string(static_cast<int64_t>(r - LINK_VIRT));
            return text;
        };
        SCOPED_TRACE("64-bit fields at" + offsets(c.r64) + ", 32-bit fields at" + offsets(c.r32));
        auto k = small_kernel();
        k.relocs64 = c.r64;
        k.relocs32 = c.r32;
        auto image = synthetic::build(k);
        auto payload = host_zstd::compress_payload(image);
        // The shift must not be 0 here, since the lists are not read at the link address.
        auto stop = FAKE_HW_RUN(unpack_payload(view_of(payload, image.size()), out.address(), LINK_PHYS + 0x200000,
                                               record_error));
        EXPECT_EQ(stop, c.stop);
        early_heap = {};
    }
}

TEST_F(Extraction, LibraryErrorsGiveTheirTexts)
{
    auto image = synthetic::build(small_kernel());
    auto payload = host_zstd::compress_payload(image);
    std::vector<uint8_t> not_zstd(64, 0x42);
    auto flipped = payload;
    // Where the decoder first notices a flipped bit depends on the compressed data, so either text
    // is accepted for this case.
    flipped[payload.size() / 2] ^= 0x10;
    auto checksum = payload;
    checksum[payload.size() - 6] ^= 0x01;  // inside the frame's content checksum
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t unpacked;
        std::vector<std::string> allowed;
    } cases[] = {
        {not_zstd, static_cast<uint32_t>(image.size()), {"Input is not in the ZSTD format (wrong magic bytes)"}},
        {flipped, static_cast<uint32_t>(image.size()),
         {"ZSTD-compressed data is corrupt", "ZSTD-compressed data is probably corrupt"}},
        {checksum, static_cast<uint32_t>(image.size()), {"ZSTD-compressed data is corrupt"}},
        // The output limit is the recorded size: a smaller one cannot hold the frame.
        {payload, static_cast<uint32_t>(image.size() - 1), {"ZSTD-compressed data is corrupt"}},
        {std::vector<uint8_t>(payload.begin(), payload.begin() + 20), static_cast<uint32_t>(image.size()),
         {"ZSTD-compressed data is probably corrupt"}},
    };
    for (const auto& c : cases) {
        errors.clear();
        uint64_t r = 0;
        auto stop = FAKE_HW_RUN(r = unpack_payload(view_of(c.bytes, c.unpacked), out.address(), LINK_PHYS, record_error));
        ASSERT_EQ(stop, fake_hw::Stop::none);
        // Bad compressed data is reported by the return value and a single message, whereas a
        // broken ELF image or an out-of-range relocation halts.
        EXPECT_EQ(r, UNPACK_FAILED);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), errors[0]), c.allowed.end()) << errors[0];
        EXPECT_EQ(early_heap.live_blocks, 0);
    }
}

TEST_F(Extraction, ReportZstdErrorTable)
{
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {64, "ZSTD decompressor ran out of memory"},
        {10, "Input is not in the ZSTD format (wrong magic bytes)"},
        {20, "ZSTD-compressed data is corrupt"},
        {22, "ZSTD-compressed data is corrupt"},
        {70, "ZSTD-compressed data is corrupt"},
        {14, "ZSTD-compressed data is probably corrupt"},
        {1, "ZSTD-compressed data is probably corrupt"},
    };
    for (const auto& c : cases) {
        errors.clear();
        // The library returns an error as the negated code in a size_t, so 20 arrives as 2^64 -
        // 20. The codes 14 and 1 have no text of their own and get the "probably corrupt" one.
        EXPECT_EQ(report_zstd_error(static_cast<size_t>(-c.code), record_error), -1);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.text);
    }
}

// The decoder writes only into the buffer the caller reserved, whatever size
// the build recorded (0: unknown).
TEST_F(Extraction, DecompressionStaysInTheOutputBuffer)
{
    auto image = synthetic::build(small_kernel());
    auto payload = host_zstd::compress_payload(image);
    // This is 256 bytes short of the image, so decoding must fail whether or not the build
    // recorded the size.
    const uint64_t room = image.size() - 0x100;
    for (uint32_t unpacked : {static_cast<uint32_t>(image.size()), 0u}) {
        SCOPED_TRACE(unpacked);
        errors.clear();
        memset(out.at(0), 0xCC, image.size());
        payload_view view = view_of(payload, unpacked);
        view.buffer_size = room;
        uint64_t r = 0;
        auto stop = FAKE_HW_RUN(r = unpack_payload(view, out.address(), LINK_PHYS, record_error));
        ASSERT_EQ(stop, fake_hw::Stop::none);
        EXPECT_EQ(r, UNPACK_FAILED);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "ZSTD-compressed data is corrupt");
        // The mapping goes on well past room, so an overrun would not fault here; it shows only as
        // fill bytes that changed.
        size_t written = 0;
        for (size_t i = room; i < image.size(); i++)
            written += *out.at(i) != 0xCC;
        EXPECT_EQ(written, 0u) << "bytes written behind the buffer";
    }
}

// The decompressed length must be the recorded one: the relocation lists are
// read back from that end, and a shorter frame would leave them in bytes that
// were never written.
TEST_F(Extraction, LengthMustMatchTheRecordedSize)
{
    auto image = synthetic::build(small_kernel());
    auto payload = host_zstd::compress_payload(image);
    uint64_t r = 0;
    // The recorded size is 64 bytes too long. The load address differs from LINK_PHYS, so the
    // lists would be read if the length were accepted.
    auto stop = FAKE_HW_RUN(r = unpack_payload(view_of(payload, image.size() + 64), out.address(), LINK_PHYS + 0x200000,
                                               record_error));
    ASSERT_EQ(stop, fake_hw::Stop::none);
    EXPECT_EQ(r, UNPACK_FAILED);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "ZSTD-compressed data is corrupt");
    // Nothing was placed or patched: the lists were never read from bytes the
    // decoder did not write.
    EXPECT_EQ(memcmp(out.at(0), image.data(), image.size()), 0);
    // The data segment's place still has the fill, so the frame was decoded but no segment was
    // moved.
    EXPECT_EQ(out.read<uint8_t>(0x200000), 0xCC);
}

TEST_F(Extraction, BadElfStops)
{
    struct Case {
        const char* what;
        synthetic::Kernel k;
        bool corrupt_magic;
    } cases[] = {
        {"4 KiB alignment", small_kernel(), false},
        {"segment outside the buffer", small_kernel(), false},
        {"bad magic", small_kernel(), true},
        {"entry in a segment that is not executable", small_kernel(), false},
        {"entry behind the code's bytes", small_kernel(), false},
        {"entry below the kernel", small_kernel(), false},
    };
    // Each case breaks one rule, and the indices follow the table's order. In case 3 the entry
    // lies within the data segment's bytes, so only the missing execute flag can stop it; in case
    // 4 it is the first address behind the code, at offset 0x3000.
    cases[0].k.segments[0].align = 0x1000;
    cases[1].k.segments[1].paddr = LINK_PHYS + BUFFER;
    cases[3].k.segments[1].flags = 6;  // PF_R | PF_W
    cases[3].k.entry = cases[3].k.segments[1].paddr + 0x10;
    cases[4].k.entry = LINK_PHYS + cases[4].k.segments[0].bytes.size();
    cases[5].k.entry = LINK_PHYS - 0x10;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = synthetic::build(c.k);
        // Changed before compression, so the decoder succeeds and the ELF check is what meets the
        // bad byte.
        if (c.corrupt_magic)
            image[1] = 'X';
        auto payload = host_zstd::compress_payload(image);
        auto stop = FAKE_HW_RUN(unpack_payload(view_of(payload, image.size()), out.address(), LINK_PHYS, record_error));
        EXPECT_EQ(stop, fake_hw::Stop::halted);
        early_heap = {};
    }
}

TEST_F(Extraction, WorkspaceFailureLeavesTheHeapRewound)
{
    // The heap is set up beforehand because unpack_payload() keeps one that is already
    // initialised; otherwise the cursor placed below would be lost.
    early_heap_init();
    early_heap.cursor = early_heap.end - 1000;  // no room left for the decoder
    auto image = synthetic::build(small_kernel());
    auto payload = host_zstd::compress_payload(image);
    uint64_t before = early_heap.cursor;
    EXPECT_EQ(unpack_payload(view_of(payload, image.size()), out.address(), LINK_PHYS, record_error), UNPACK_FAILED);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Out of memory while allocating zstd_dctx");
    // early_alloc() leaves the cursor moved when it fails, as BumpAndRewind shows, so the
    // unpacking code has to put it back.
    EXPECT_EQ(early_heap.cursor, before);
    early_heap.cursor = early_heap.start;
}

TEST_F(Extraction, BuildConstantsDriveUnpackKernel)
{
    auto image = synthetic::build(small_kernel());
    auto payload = host_zstd::compress_payload(image);
    // unpack_kernel() takes its payload and sizes from the build constants instead of a view. The
    // last number is the buffer size that kernel_buffer_size() returns.
    fake_build::set_payload(payload, image.size(), 0x300000, 0x400000);
    EXPECT_EQ(kernel_buffer_size(), 0x400000u);
    uint64_t entry = 0;
    auto stop = FAKE_HW_RUN(entry = unpack_kernel(out.address(), LINK_PHYS + 0x400000, record_error));
    ASSERT_EQ(stop, fake_hw::Stop::none);
    EXPECT_EQ(entry, 0x123u);
    EXPECT_EQ(out.read<uint64_t>(0x100), LINK_VIRT + 0x2000 + 0x400000);
}

TEST(EarlyHeap, BumpAndRewind)
{
    early_heap = {};
    early_heap_init();
    void* a = early_alloc(5);
    void* b = early_alloc(8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(b) % 8, 0u);
    // The 5-byte block is followed by 3 bytes of padding, which brings the next one to a multiple
    // of 8.
    EXPECT_EQ(reinterpret_cast<uint64_t>(b), reinterpret_cast<uint64_t>(a) + 8);
    // Blocks are not freed singly: releases are counted, and the cursor goes back to the start
    // with the last one.
    early_release();
    EXPECT_NE(early_heap.cursor, early_heap.start);
    early_release();
    EXPECT_EQ(early_heap.cursor, early_heap.start);

    uint64_t cursor = early_heap.cursor;
    // A negative size is refused before the cursor moves, unlike a size that is too large.
    EXPECT_EQ(early_alloc(-1), nullptr);
    EXPECT_EQ(early_heap.cursor, cursor);
    // A block must end strictly below the end.
    EXPECT_EQ(early_alloc(static_cast<int32_t>(EARLY_HEAP_SIZE)), nullptr);
    EXPECT_EQ(early_heap.live_blocks, 0);
    // The failed request moved the cursor: later requests fail too.
    EXPECT_EQ(early_alloc(8), nullptr);
    early_heap.cursor = early_heap.start;
    // One byte less ends at the heap's end minus 1, so this is the largest block a rewound heap
    // gives.
    EXPECT_NE(early_alloc(static_cast<int32_t>(EARLY_HEAP_SIZE) - 1), nullptr);
    early_release();
    early_heap = {};
}

}  // namespace
