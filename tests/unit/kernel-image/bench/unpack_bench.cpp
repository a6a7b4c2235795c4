// Extraction speed: unpack_kernel's path (the image's own freestanding zstd
// decoder with a static context, segment placement and relocation, built with
// the image's code-generation flags) against the system's libzstd decompressing
// the same frame in the same process.
//
//   build-*/tests/unit/kernel-image/bench/ovlan_unpack_bench
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "early_heap.h"
#include "extract.h"
#include "fake_hw.h"
#include "host_zstd.h"
#include "synthetic_kernel.h"

namespace {

constexpr uint64_t KERNEL_BYTES = 72ull << 20;   // a large distribution kernel
constexpr unsigned RELOCATIONS = 120000;         // of each width
constexpr uintptr_t HUGE_PAGE = 0x200000;

struct Fixture {
    std::vector<uint8_t> image;
    std::vector<uint8_t> payload;
    uint8_t* output;
    uint64_t buffer;

    Fixture()
    {
        image = synthetic::build(synthetic::large(KERNEL_BYTES, RELOCATIONS));
        payload = host_zstd::compress_payload(image, 9);
        buffer = (image.size() + 0x3FFFFF) & ~uint64_t{0x1FFFFF};
        // Mapped as both boot paths map the kernel's buffer, in 2 MiB pages (the
        // firmware's identity map, the decompressor's own): 4 KiB pages would add
        // TLB misses that no boot has. Without transparent huge pages it stays 4 KiB.
        void* area = mmap(nullptr, buffer + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED)
            throw std::runtime_error("no memory for the output buffer");
        output = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(area) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
        madvise(output, buffer, MADV_HUGEPAGE);
        memset(output, 0, buffer);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void fail(const char* message)
{
    throw std::runtime_error(message);
}

void BM_unpack_kernel(benchmark::State& state)
{
    Fixture& f = fixture();
    payload_view view{f.payload.data(), static_cast<uint32_t>(f.payload.size()), static_cast<uint32_t>(f.image.size()),
                      KERNEL_BYTES, f.buffer};
    for (auto _ : state) {
        early_heap = {};
        uint64_t entry = unpack_payload(view, reinterpret_cast<uint64_t>(f.output), synthetic::LINK_PHYS + 0x2000000,
                                        fail);
        benchmark::DoNotOptimize(entry);
        if (entry == UNPACK_FAILED)
            state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.image.size()));
    state.counters["compressed_MiB"] = static_cast<double>(f.payload.size()) / (1 << 20);
    state.counters["relocations"] = 2.0 * RELOCATIONS;
}

void BM_host_libzstd(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        size_t n = host_zstd::decompress(f.output, f.buffer, f.payload.data(), f.payload.size() - 4);
        benchmark::DoNotOptimize(n);
        if (host_zstd::is_error(n) || n != f.image.size())
            state.SkipWithError("libzstd failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.image.size()));
}

BENCHMARK(BM_unpack_kernel)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_host_libzstd)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
