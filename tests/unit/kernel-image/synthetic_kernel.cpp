/*
 * Turns a Kernel description into image bytes, and makes large descriptions to feed it. build()
 * reserves the header area first, appends each padded segment while filling in its program header,
 * and ends with the relocation lists. large() draws its bytes from a fixed seed, so equal
 * arguments give equal kernels.
 */
#include "synthetic_kernel.h"

#include <string.h>

namespace synthetic {
namespace {

// Does not grow the vector: at + sizeof v must already lie inside it. The copy works at unaligned
// offsets and keeps the host's byte order, which has to be little-endian to match the header.
template <class T> void put(std::vector<uint8_t>& out, size_t at, T v)
{
    memcpy(out.data() + at, &v, sizeof v);
}

template <class T> void append(std::vector<uint8_t>& out, T v)
{
    size_t at = out.size();
    out.resize(at + sizeof v);
    put(out, at, v);
}

}  // namespace

std::vector<uint8_t> build(const Kernel& kernel)
{
    const size_t phoff = 64;
    // Room for every program header is taken before segment data follows, so the loop can fill
    // them in later. Fields not written stay zero.
    std::vector<uint8_t> out(phoff + 56 * kernel.segments.size());
    put<uint32_t>(out, 0, 0x464C457F);
    out[4] = 2;  // ELFCLASS64
    out[5] = 1;  // little-endian
    out[6] = 1;
    put<uint16_t>(out, 16, 2);     // ET_EXEC
    put<uint16_t>(out, 18, 0x3E);  // x86-64
    put<uint32_t>(out, 20, 1);
    put<uint64_t>(out, 24, kernel.entry);
    put<uint64_t>(out, 32, phoff);
    put<uint16_t>(out, 52, 64);
    put<uint16_t>(out, 54, 56);
    put<uint16_t>(out, 56, static_cast<uint16_t>(kernel.segments.size()));

    for (size_t i = 0; i < kernel.segments.size(); i++) {
        const Segment& s = kernel.segments[i];
        // Rounds up to the next 4 KiB: with one segment the headers end at 120, so its data starts
        // at 0x1000.
        size_t offset = (out.size() + 0xFFF) & ~size_t{0xFFF};
        out.resize(offset);
        out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        size_t ph = phoff + 56 * i;
        put<uint32_t>(out, ph + 0, s.type);
        put<uint32_t>(out, ph + 4, s.flags);
        put<uint64_t>(out, ph + 8, offset);
        put<uint64_t>(out, ph + 16, s.paddr - LINK_PHYS + LINK_VIRT);
        put<uint64_t>(out, ph + 24, s.paddr);
        put<uint64_t>(out, ph + 32, s.bytes.size());
        put<uint64_t>(out, ph + 40, s.bytes.size());
        put<uint64_t>(out, ph + 48, s.align);
    }

    append<int32_t>(out, 0);
    // The low 32 bits are enough for addresses in the top 2 GiB: 0xFFFFFFFF81000010 is stored as
    // 0x81000010 and sign extension restores it.
    for (uint64_t v : kernel.relocs64)
        append<int32_t>(out, static_cast<int32_t>(v));
    append<int32_t>(out, 0);
    for (uint64_t v : kernel.relocs32)
        append<int32_t>(out, static_cast<int32_t>(v));
    return out;
}

Kernel large(uint64_t size, unsigned relocations)
{
    Kernel k;
    Segment s;
    s.paddr = LINK_PHYS;
    s.bytes.resize(size);
    // Code-like bytes: instructions drawn from a small vocabulary with a skewed
    // choice, now and then a random 32-bit immediate, so that the frame
    // compresses about as well as a real kernel does (roughly 4:1).
    uint64_t x = 0x9E3779B97F4A7C15;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<std::vector<uint8_t>> vocabulary(2048);
    for (auto& insn : vocabulary) {
        insn.resize(2 + next() % 7);
        for (auto& b : insn)
            b = static_cast<uint8_t>(next());
    }
    for (size_t i = 0; i < size;) {
        uint64_t r = next();
        // Beyond 4096 the modulus below cannot be zero and the source stays inside bytes already
        // written. A source closer than the run length overlaps it, so the copy must go byte by
        // byte.
        if (r % 5 == 0 && i > 4096) {
            // Code that resembles earlier code: a run copied from before.
            size_t from = i - 1 - (r >> 12) % (i < (1u << 20) ? i - 1 : (1u << 20));
            size_t len = 16 + (r >> 40) % 112;
            for (size_t k = 0; k < len && i < size; k++)
                s.bytes[i++] = s.bytes[from + k];
            continue;
        }
        if (r % 12 == 1) {
            // A displacement: mostly small, so its high bytes repeat.
            for (int k = 0; k < 4 && i < size; k++)
                s.bytes[i++] = k < 2 ? static_cast<uint8_t>(r >> (8 + 8 * k)) : 0;
            continue;
        }
        // Three draws in four pick from the first 48 entries, the rest from all 2048; this is the
        // skew.
        const auto& insn = vocabulary[(r >> 8) % ((r >> 20) % 4 ? 48 : vocabulary.size())];
        for (size_t k = 0; k < insn.size() && i < size; k++)
            s.bytes[i++] = insn[k];
    }
    // 64-bit slots fill the first half and 32-bit slots the second, so they never overlap. With
    // size 0x100000 and 4 relocations the step is 131068, and the second 64-bit slot is 131084
    // rounded down to 131080. A step under 8 would make neighbouring slots coincide.
    uint64_t step = relocations ? (size / 2 - 16) / relocations : 0;
    for (unsigned i = 0; i < relocations; i++) {
        uint64_t slot64 = (16 + static_cast<uint64_t>(i) * step) & ~uint64_t{7};
        uint64_t slot32 = (size / 2 + static_cast<uint64_t>(i) * step) & ~uint64_t{3};
        uint64_t target = LINK_VIRT + (i * 64) % size;
        memcpy(s.bytes.data() + slot64, &target, 8);
        uint32_t target32 = static_cast<uint32_t>(target);
        memcpy(s.bytes.data() + slot32, &target32, 4);
        k.relocs64.push_back(LINK_VIRT + slot64);
        k.relocs32.push_back(LINK_VIRT + slot32);
    }
    k.segments.push_back(std::move(s));
    return k;
}

}  // namespace synthetic
