/*
 * Builds small PE32+ images in memory from named sections. make_pe() fills a zeroed 0x400-byte
 * header block, then appends the section bodies, while two cursors advance together: the virtual
 * address in 0x1000 steps and the file offset in 0x200 steps. bytes_of() turns text into section
 * data.
 */
#pragma once
// Minimal PE32+ files for the image-loader tests.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace fake_firmware_test {

struct TestSection {
    std::string name;
    std::vector<uint8_t> data;
};

inline std::vector<uint8_t> make_pe(const std::vector<TestSection>& sections, uint16_t machine = 0x8664,
                                    uint16_t subsystem = 10) {
    // The section table starts at 0x40 + 4 + 20 + 0xF0 = 0x148, leaving room for 17 entries of 40
    // bytes before 0x400. Callers must not pass more.
    const uint32_t lfanew = 0x40, opt_size = 0xF0, headers = 0x400, align = 0x1000;
    std::vector<uint8_t> f(headers, 0);
    auto put16 = [&](size_t o, uint16_t v) { memcpy(&f[o], &v, 2); };
    auto put32 = [&](size_t o, uint32_t v) { memcpy(&f[o], &v, 4); };
    f[0] = 'M';
    f[1] = 'Z';
    put32(0x3C, lfanew);
    memcpy(&f[lfanew], "PE\0\0", 4);
    size_t coff = lfanew + 4;
    put16(coff, machine);
    put16(coff + 2, static_cast<uint16_t>(sections.size()));
    put16(coff + 16, opt_size);
    put16(coff + 18, 0x22);
    size_t opt = coff + 20;
    put16(opt, 0x20B);
    put32(opt + 16, 0x1000);       // entry point
    put32(opt + 32, align);        // section alignment
    put32(opt + 36, 0x200);        // file alignment
    put16(opt + 44, 1);            // major image version
    put32(opt + 60, headers);
    put16(opt + 68, subsystem);
    put32(opt + 108, 16);          // data directories
    uint32_t va = align, raw = headers;
    size_t table = opt + opt_size;
    std::vector<uint8_t> body;
    for (size_t i = 0; i < sections.size(); i++) {
        const auto& s = sections[i];
        size_t h = table + i * 40;
        memcpy(&f[h], s.name.data(), std::min<size_t>(8, s.name.size()));
        // Rounds up to file alignment: 0x201 bytes take 0x400 in the file, while the virtual size
        // stays 0x201.
        uint32_t raw_size = static_cast<uint32_t>((s.data.size() + 0x1FF) & ~0x1FFu);
        put32(h + 8, static_cast<uint32_t>(s.data.size()));
        put32(h + 12, va);
        put32(h + 16, raw_size);
        put32(h + 20, raw);
        put32(h + 36, 0x40000040);
        std::vector<uint8_t> padded = s.data;
        padded.resize(raw_size, 0);
        body.insert(body.end(), padded.begin(), padded.end());
        va += (static_cast<uint32_t>(s.data.size()) + align - 1) / align * align;
        // An empty section would not move the address, so it gets a page of its own and the next
        // section starts elsewhere.
        if (s.data.empty())
            va += align;
        raw += raw_size;
    }
    put32(opt + 56, va);           // SizeOfImage
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

inline std::vector<uint8_t> bytes_of(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace fake_firmware_test
