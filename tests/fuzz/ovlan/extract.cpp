// The kernel's extraction from a corrupted payload: the zstd frame decoded into the
// placement buffer, the ELF's PT_LOAD segments moved to their places and the relocation
// lists applied, with the bounds the build records. Nothing may be read outside the
// frame or written outside the buffer, whatever the payload holds.
// Input: one control byte (bit 0: the rest is the frame as the image carries it; else it
// is the decompressed payload, ELF and lists, which is put in a frame of raw blocks here
// first; bit 1: the
// build's decompressed size is the u32 below instead of the payload's own), the buffer
// size (u32, at most 8 MiB), the relocation limit (u32; the build keeps it 4 bytes inside
// the buffer), the decompressed size (u32), the virtual placement (u16, in 2 MiB steps),
// then the payload.
#include <sanitizer/asan_interface.h>

#include <vector>

#include "early_heap.h"
#include "extract.h"
#include "fake_hw.h"
#include "fuzz_fail.h"
#include "fuzz_input.h"

extern "C" unsigned long long ZSTD_XXH64(const void* input, size_t length, unsigned long long seed);

namespace {

constexpr uint32_t BUFFER_MAX = 8u << 20;
constexpr uint32_t ZSTD_MAGIC = 0xFD2FB528;
constexpr uint8_t FRAME_CHECKSUM = 0x04;      // frame header descriptor: content checksum, no size
constexpr uint8_t WINDOW_128_MIB = 17 << 3;   // window descriptor: 2^(10 + 17)
constexpr size_t RAW_BLOCK_MAX = 128 << 10;

void put(std::vector<uint8_t>& out, uint64_t v, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The payload in one zstd frame of raw (stored) blocks with its content checksum, shaped
// as the image build's frames are (no content size, a 128 MiB window), and the u32
// decompressed size behind it. Compression would only hide the bytes from the fuzzer.
std::vector<uint8_t> raw_frame(ByteView content)
{
    std::vector<uint8_t> out;
    put(out, ZSTD_MAGIC, 4);
    out.push_back(FRAME_CHECKSUM);
    out.push_back(WINDOW_128_MIB);
    size_t at = 0;
    do {
        size_t n = content.size - at < RAW_BLOCK_MAX ? content.size - at : RAW_BLOCK_MAX;
        bool last = at + n == content.size;
        put(out, (n << 3) | last, 3);  // block type 0: raw
        out.insert(out.end(), content.data + at, content.data + at + n);
        at += n;
    } while (at < content.size);
    put(out, ZSTD_XXH64(content.data, content.size, 0), 4);
    put(out, content.size, 4);
    return out;
}

void no_error(const char*) {}

// The reserved buffer: the top `size` bytes of one region for every input, whose end is
// the end of an allocation and whose part below the buffer is poisoned, so that a read
// or write outside the buffer is seen. (A fresh allocation per input would cost more
// than the extraction.)
uint8_t* reserved_buffer(uint32_t size)
{
    static uint8_t* region = new uint8_t[BUFFER_MAX];
    static uint32_t poisoned = 0;  // bytes at the region's start poisoned now
    uint32_t below = BUFFER_MAX - size;
    if (below > poisoned)
        ASAN_POISON_MEMORY_REGION(region + poisoned, below - poisoned);
    else
        ASAN_UNPOISON_MEMORY_REGION(region + below, poisoned - below);
    poisoned = below;
    return region + below;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    // Pages in the image, and a multiple of the sanitizer's granule here.
    uint32_t buffer_size = (in.take<uint32_t>() % (BUFFER_MAX + 1)) & ~7u;
    uint32_t reloc_limit = in.take<uint32_t>();
    uint32_t unpacked_size = in.take<uint32_t>();
    uint16_t virtual_slot = in.take<uint16_t>();
    ByteView rest = in.rest();

    std::vector<uint8_t> frame;
    if (control & 1) {
        frame = exact_copy(rest);
    } else {
        frame = raw_frame(rest);
        if (!(control & 2))
            unpacked_size = static_cast<uint32_t>(rest.size);
    }
    if (buffer_size < 4)
        return 0;
    if (reloc_limit > buffer_size - 4)
        reloc_limit = buffer_size - 4;

    uint8_t* output = reserved_buffer(buffer_size);
    payload_view payload{frame.data(), static_cast<uint32_t>(frame.size()), unpacked_size, reloc_limit, buffer_size};
    uint64_t virt = KERNEL_LINK_PHYS + static_cast<uint64_t>(virtual_slot % 512) * KERNEL_ALIGN;
    uint64_t entry = UNPACK_FAILED;

    fake_hw::reset();
    early_heap = {};
    fake_hw::Stop stop = FAKE_HW_RUN(
        entry = unpack_payload(payload, reinterpret_cast<uint64_t>(output), virt, no_error));
    if (stop == fake_hw::Stop::none && entry != UNPACK_FAILED && entry >= buffer_size)
        fuzz_fail("the entry lies outside the buffer");
    if (stop != fake_hw::Stop::none && stop != fake_hw::Stop::halted)
        fuzz_fail("the extraction stopped other than by halting");
    return 0;
}
