/*
 * Builds a 64-bit random value by folding the build banner and, when present, the boot parameter
 * block into a running hash, then XORing in what the hardware offers. RDRAND and the time-stamp
 * counter are both used where available, and the timer count steps in only when neither
 * contributed. A closing multiplication spreads the result over the whole word. The hash starts
 * from zero on each call, so no state is carried from one call to the next.
 */
#include "kaslr.h"

#include <bootproto/boot_params.h>
#include <korvane/byte_view.h>

#include "boot_state.h"
#include "build_constants.h"
#include "cpu_features.h"
#include "hw.h"
#include "port_io.h"

namespace {

constexpr unsigned RDRAND_ATTEMPTS = 10;
constexpr uint64_t MIX_MULTIPLIER = 0x5D6008CBF3848DD3;

constexpr uint16_t I8254_CHANNEL0 = 0x40;
constexpr uint16_t I8254_COMMAND = 0x43;
constexpr uint8_t I8254_READ_BACK_CHANNEL0 = 0xC2;
constexpr uint8_t I8254_NULL_COUNT = 0x40;
// The null-count bit clears within one input clock of the timer; a timer that
// never clears it must not hold the boot.
constexpr unsigned I8254_READ_ATTEMPTS = 1000;

// n must lie between 1 and 63, since n = 0 would shift left by 64, which is undefined.
uint64_t rotate_right(uint64_t v, unsigned n)
{
    return v >> n | v << (64 - n);
}

// Folds the whole 8-byte little-endian words of bytes into h.
uint64_t mix_words(uint64_t h, ByteView bytes)
{
    // A tail shorter than eight bytes is left out: 20 bytes contribute two words.
    uint64_t word;
    for (size_t at = 0; bytes.read(at, &word); at += 8)
        h = rotate_right(h, 7) ^ word;
    return h;
}

uint64_t banner_size_with_nul()
{
    uint64_t n = 0;
    while (kernel_build_banner[n])
        n++;
    return n + 1;
}

// Channel 0's count, latched together with its status by a read-back command.
uint16_t i8254_count()
{
    uint8_t low = 0, high = 0;
    for (unsigned attempt = 0; attempt < I8254_READ_ATTEMPTS; attempt++) {
        // Each attempt latches afresh. The reads must keep this order, because the channel hands
        // out the latched status first, then the low and high count bytes.
        io_write_u8(I8254_READ_BACK_CHANNEL0, I8254_COMMAND);
        uint8_t status = io_read_u8(I8254_CHANNEL0);
        low = io_read_u8(I8254_CHANNEL0);
        high = io_read_u8(I8254_CHANNEL0);
        if (!(status & I8254_NULL_COUNT))
            break;
    }
    return static_cast<uint16_t>(high << 8 | low);
}

}  // namespace

uint64_t kaslr_random_long(const char* purpose)
{
    (void)purpose;
    uint64_t h = mix_words(0, ByteView(kernel_build_banner, banner_size_with_nul()));
    if (active_boot_params)
        h = mix_words(h, ByteView(active_boot_params, sizeof(boot_params)));

    bool have_rdrand_value = false;
    if (cpu_has_feature(X86_FEATURE_RDRAND)) {
        // RDRAND may fail for a moment, so it is retried and the first success ends the loop.
        for (unsigned i = 0; i < RDRAND_ATTEMPTS && !have_rdrand_value; i++) {
            uint64_t v;
            if (hw::rdrand64(&v)) {
                h ^= v;
                have_rdrand_value = true;
            }
        }
    }
    bool have_tsc = cpu_has_feature(X86_FEATURE_TSC);
    if (have_tsc)
        h ^= hw::rdtsc();
    // This reaches only the low 16 bits of h; the multiplication below carries them further.
    if (!have_rdrand_value && !have_tsc)
        h ^= i8254_count();

    // Adding the high half lets the upper bits of h affect the low bits of the result, which
    // matter when a caller reduces it modulo a small count.
    unsigned __int128 product = static_cast<unsigned __int128>(h) * MIX_MULTIPLIER;
    return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}
