// Extraction speed: unpack_kernel's path (the image's own freestanding zstd
// decoder with a static context, segment placement and relocation, built with
// the image's code-generation flags) against the system's libzstd decompressing
// the same frame in the same process.
//
//   build-*/tests/unit/kernel-image/bench/ovlan_unpack_bench [--rounds N] [--cpu C] [--phases] [--json]
//
// Timings on a shared virtual machine are noisy (single runs vary by a third
// and more), so the process stays on one processor, times are the thread's own
// processor time (time spent preempted is not counted), and every round runs
// each measurement once, in an order that alternates between rounds. The
// figures are the minimum and the median over the rounds; the ratio is the
// median of the rounds' own ratios (libzstd's time over unpack_kernel's: 1.0
// is as fast), which a slow phase of the machine affects on both sides alike.
//
// --phases adds two partial runs that split the time: the image's decoder
// alone (the single decompression call) and the extraction without relocation
// (decompression and placement); the phases are the differences of the medians.
#define ZSTD_STATIC_LINKING_ONLY
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "early_heap.h"
#include "extract.h"
#include "host_zstd.h"
#include "synthetic_kernel.h"

namespace {

constexpr uint64_t KERNEL_BYTES = 72ull << 20;   // a large distribution kernel
constexpr unsigned RELOCATIONS = 120000;         // of each width
constexpr uintptr_t HUGE_PAGE = 0x200000;

struct Fixture {
    std::vector<uint8_t> image;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> workspace;
    uint8_t* output;
    uint64_t buffer;

    Fixture()
    {
        image = synthetic::build(synthetic::large(KERNEL_BYTES, RELOCATIONS));
        payload = host_zstd::compress_payload(image, 9);
        workspace.resize(ZSTD_estimateDCtxSize());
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

    payload_view view() const
    {
        return {payload.data(), static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(image.size()),
                KERNEL_BYTES, buffer};
    }
};

void fail(const char* message)
{
    throw std::runtime_error(message);
}

void unpack(const Fixture& f, uint64_t virt)
{
    early_heap = {};
    if (unpack_payload(f.view(), reinterpret_cast<uint64_t>(f.output), virt, fail) == UNPACK_FAILED)
        fail("extraction failed");
}

void image_decoder(Fixture& f)
{
    ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(f.workspace.data(), f.workspace.size());
    size_t n = ZSTD_decompressDCtx(dctx, f.output, f.buffer, f.payload.data(), f.payload.size() - 4);
    if (ZSTD_isError(n) || n != f.image.size())
        fail("the image's decoder failed");
}

void host_libzstd(Fixture& f)
{
    size_t n = host_zstd::decompress(f.output, f.buffer, f.payload.data(), f.payload.size() - 4);
    if (host_zstd::is_error(n) || n != f.image.size())
        fail("libzstd failed");
}

struct Measurement {
    const char* name;
    void (*run)(Fixture&);
    std::vector<double> ms;
    std::vector<double> ratios;  // libzstd's time over this one's, per round
};

double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

int pin(int cpu)
{
    if (cpu < 0)
        cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error("cannot pin to processor " + std::to_string(cpu));
    return cpu;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 61, cpu = -1;
    bool json = false, phases = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (a == "--cpu" && i + 1 < argc)
            cpu = atoi(argv[++i]);
        else if (a == "--json")
            json = true;
        else if (a == "--phases")
            phases = true;
        else {
            fprintf(stderr, "usage: %s [--rounds N] [--cpu C] [--phases] [--json]\n", argv[0]);
            return 2;
        }
    }
    cpu = pin(cpu);
    Fixture f;

    Measurement m[] = {
        {"unpack_kernel", [](Fixture& x) { unpack(x, synthetic::LINK_PHYS + 0x2000000); }, {}},
        {"host_libzstd", host_libzstd, {}},
        {"unpack_no_relocation", [](Fixture& x) { unpack(x, synthetic::LINK_PHYS); }, {}},
        {"image_decoder", image_decoder, {}},
    };
    size_t kinds = phases ? 4 : 2;
    for (size_t k = 0; k < kinds; k++)  // warm the caches, the page tables and the library
        m[k].run(f);
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < kinds; k++) {
            Measurement& x = m[r % 2 ? kinds - 1 - k : k];
            double t0 = now_ms();
            x.run(f);
            x.ms.push_back(now_ms() - t0);
        }
        for (size_t k = 0; k < kinds; k++)
            m[k].ratios.push_back(m[1].ms.back() / m[k].ms.back());
    }

    double ratio = median(m[0].ratios);
    double ratio_of_minima = minimum(m[1].ms) / minimum(m[0].ms);
    if (json) {
        printf("{\"cpu\": %d, \"rounds\": %d, \"ratio\": %.4f, \"ratio_of_minima\": %.4f", cpu, rounds, ratio,
               ratio_of_minima);
        for (size_t k = 0; k < kinds; k++)
            printf(", \"%s\": {\"median_ms\": %.3f, \"min_ms\": %.3f, \"ratio\": %.4f}", m[k].name,
                   median(m[k].ms), minimum(m[k].ms), median(m[k].ratios));
        printf("}\n");
        return 0;
    }
    printf("%d rounds on processor %d, %.1f MiB into %.1f MiB\n", rounds, cpu, f.payload.size() / 1048576.0,
           f.image.size() / 1048576.0);
    for (size_t k = 0; k < kinds; k++)
        printf("  %-22s median %7.2f ms   min %7.2f ms   libzstd's time over it %.3f\n", m[k].name,
               median(m[k].ms), minimum(m[k].ms), median(m[k].ratios));
    if (phases) {
        double decode = median(m[3].ms), placed = median(m[2].ms), whole = median(m[0].ms);
        printf("phases (medians): decompression %.2f ms, placement %.2f ms, relocation %.2f ms\n", decode,
               placed - decode, whole - placed);
    }
    printf("ratio libzstd/unpack_kernel: %.3f (median of the rounds), %.3f (of the minima)\n", ratio,
           ratio_of_minima);
    return 0;
}
