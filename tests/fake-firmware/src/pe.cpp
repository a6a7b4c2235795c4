/*
 * Parses PE32 and PE32+ files, lays them out as loaded images and lists the file ranges an
 * Authenticode-style digest covers. parse_pe() comes first: it checks header, section and
 * certificate bounds against the file and returns offsets and sizes. place_pe() and
 * pe_hash_ranges() rely on those checks, so they need the same unchanged bytes that were parsed.
 */
#include "fake_firmware/pe.h"

#include <string.h>

#include <algorithm>

namespace fake_firmware {

namespace {

constexpr uint32_t kMaxImage = 1u << 30;

struct View {
    const uint8_t* data;
    size_t size;
    // Subtracting after the first test avoids an overflowing off + len. In a 100-byte file, offset
    // 96 with length 4 fits and length 5 does not.
    bool has(size_t off, size_t len) const { return off <= size && len <= size - off; }
    template <class T>
    bool read(size_t off, T* out) const {
        if (!has(off, sizeof(T)))
            return false;
        // Header offsets come from the file and may be unaligned, hence a copy instead of a
        // pointer cast.
        memcpy(out, data + off, sizeof(T));
        return true;
    }
};

// The result is discarded by the comma expressions in parse_pe(), which then return nullopt. The
// reason is optional and is left untouched when parsing succeeds.
bool fail(std::string* why, const char* text) {
    if (why)
        *why = text;
    return false;
}

}  // namespace

std::optional<PeImage> parse_pe(const uint8_t* data, size_t size, std::string* why) {
    View v{data, size};
    PeImage pe{};
    uint32_t lfanew = 0;
    // The 64-byte check has to run before data[0] and data[1] are read.
    if (!data || !v.has(0, 64) || data[0] != 'M' || data[1] != 'Z' || !v.read(0x3C, &lfanew))
        return fail(why, "no DOS header"), std::nullopt;
    uint32_t sig = 0;
    if (!v.read(lfanew, &sig) || sig != 0x00004550)
        return fail(why, "no PE signature"), std::nullopt;
    uint16_t nsections = 0, opt_size = 0, magic = 0;
    size_t coff = static_cast<size_t>(lfanew) + 4;
    if (!v.read(coff, &pe.machine) || !v.read(coff + 2, &nsections) || !v.read(coff + 16, &opt_size))
        return fail(why, "truncated COFF header"), std::nullopt;
    size_t opt = coff + 20;
    if (!v.read(opt, &magic) || (magic != 0x10B && magic != 0x20B))
        return fail(why, "bad optional-header magic"), std::nullopt;
    bool plus = magic == 0x20B;
    // PE32+ needs 16 bytes more because its stack and heap sizes are 64-bit: four fields growing
    // by 4 bytes each.
    size_t min_opt = plus ? 112 : 96;  // up to NumberOfRvaAndSizes
    if (opt_size < min_opt || !v.has(opt, opt_size))
        return fail(why, "optional header too small"), std::nullopt;
    uint32_t rva_count = 0;
    // These results can be ignored: the furthest field ends at byte 96 or 112, within the minimum
    // just checked.
    v.read(opt + 16, &pe.entry_point);
    v.read(opt + 44, &pe.major_image_version);
    v.read(opt + 56, &pe.size_of_image);
    v.read(opt + 60, &pe.size_of_headers);
    v.read(opt + 68, &pe.subsystem);
    v.read(opt + (plus ? 108 : 92), &rva_count);
    pe.checksum_offset = static_cast<uint32_t>(opt + 64);
    size_t dirs = opt + (plus ? 112 : 96);
    // Dividing the remaining space avoids overflow in rva_count * 8. A PE32+ header of 240 bytes
    // leaves 128, room for 16 entries.
    if (rva_count > (opt_size - (dirs - opt)) / 8)
        return fail(why, "data directories past the optional header"), std::nullopt;
    if (rva_count > 4) {
        pe.security_dir_offset = static_cast<uint32_t>(dirs + 4 * 8);
        // Unlike the other directories, the certificate entry holds a file offset, not an RVA, so
        // it is checked against the file size.
        v.read(dirs + 4 * 8, &pe.security_offset);
        v.read(dirs + 4 * 8 + 4, &pe.security_size);
        if (pe.security_size && !v.has(pe.security_offset, pe.security_size))
            return fail(why, "certificate table past the end of the file"), std::nullopt;
    }
    if (nsections == 0 || nsections > 96)
        return fail(why, "bad section count"), std::nullopt;
    if (pe.size_of_image == 0 || pe.size_of_image > kMaxImage)
        return fail(why, "bad SizeOfImage"), std::nullopt;
    if (pe.size_of_headers > size || pe.size_of_headers > pe.size_of_image)
        return fail(why, "bad SizeOfHeaders"), std::nullopt;
    // Sections start after the declared header size, even if fewer directories are in use.
    size_t table = opt + opt_size;
    if (!v.has(table, static_cast<size_t>(nsections) * 40))
        return fail(why, "section table past the end of the file"), std::nullopt;
    for (uint16_t i = 0; i < nsections; i++) {
        size_t h = table + i * 40u;
        PeSection s{};
        memcpy(s.name, data + h, 8);
        v.read(h + 8, &s.virtual_size);
        v.read(h + 12, &s.virtual_address);
        v.read(h + 16, &s.raw_size);
        v.read(h + 20, &s.raw_offset);
        // The address is tested first, so the subtraction cannot wrap.
        if (s.virtual_address > pe.size_of_image || s.virtual_size > pe.size_of_image - s.virtual_address)
            return fail(why, "section outside SizeOfImage"), std::nullopt;
        if (s.raw_size && !v.has(s.raw_offset, s.raw_size))
            return fail(why, "section data past the end of the file"), std::nullopt;
        if (std::min(s.raw_size, s.virtual_size) > pe.size_of_image - s.virtual_address)
            return fail(why, "section data outside SizeOfImage"), std::nullopt;
        pe.sections.push_back(s);
    }
    return pe;
}

void place_pe(const PeImage& pe, const uint8_t* data, size_t size, uint8_t* out) {
    // Gaps and the part of a section beyond its raw data must read as zero. The caller provides
    // size_of_image bytes at out.
    memset(out, 0, pe.size_of_image);
    memcpy(out, data, std::min<size_t>(pe.size_of_headers, size));
    for (const auto& s : pe.sections) {
        // A zero virtual size means the raw size counts. Raw 0x200 with virtual 0x150 copies 0x150
        // bytes.
        uint32_t n = std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size);
        // Needed for that zero case, where the parser has not bounded the raw size by the image.
        n = std::min(n, pe.size_of_image - s.virtual_address);
        if (n)
            memcpy(out + s.virtual_address, data + s.raw_offset, n);
    }
}

// Returns pointers into data without copying, so the buffer must outlive the result.
std::vector<std::pair<const void*, size_t>> pe_hash_ranges(const PeImage& pe, const uint8_t* data, size_t size) {
    std::vector<std::pair<const void*, size_t>> out;
    size_t headers = std::min<size_t>(pe.size_of_headers, size);
    size_t at = 0;
    // Emits the bytes from at up to end but does not move at; each caller sets it past the skipped
    // field.
    auto take = [&](size_t end) {
        if (end > at)
            out.emplace_back(data + at, end - at);
    };
    take(std::min<size_t>(pe.checksum_offset, headers));
    at = std::min<size_t>(pe.checksum_offset + 4, headers);
    if (pe.security_dir_offset) {
        take(std::min<size_t>(pe.security_dir_offset, headers));
        at = std::min<size_t>(pe.security_dir_offset + 8, headers);
    }
    take(headers);
    std::vector<PeSection> sections = pe.sections;
    // Hashing follows file order, which may differ from table order; a copy is sorted so pe stays
    // unchanged.
    std::sort(sections.begin(), sections.end(),
              [](const PeSection& a, const PeSection& b) { return a.raw_offset < b.raw_offset; });
    size_t end = headers;
    for (const auto& s : sections) {
        if (!s.raw_size)
            continue;
        out.emplace_back(data + s.raw_offset, s.raw_size);
        end = std::max<size_t>(end, static_cast<size_t>(s.raw_offset) + s.raw_size);
    }
    // Trailing data is hashed without the certificate table. With size 0x1200, end 0x1000 and a
    // 0x100-byte table at 0x1100, the tail is 0x1000-0x1100.
    size_t tail_end = size - (pe.security_size && pe.security_offset >= end ? pe.security_size : 0);
    if (tail_end > end)
        out.emplace_back(data + end, tail_end - end);
    return out;
}

}  // namespace fake_firmware
