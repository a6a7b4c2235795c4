// A small PE32+ EFI application built byte by byte, shaped like the stub
// lld-link makes, for tests that need to bend its headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace uki::test {

// Values go into the section header as given, with no check for overlap or alignment, so tests can
// describe broken layouts.
struct MiniSection {
    std::string name;
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t raw_size;
    uint32_t raw_offset;
    uint8_t fill;  // every byte of the section's data
};

// The defaults form a valid stub: signature at 0x78, optional header at 0x90, section table at
// 0x180, raw data from 0x400 to 0x800. Fields are independent; changing one does not adjust the
// others.
struct MiniPe {
    uint32_t lfanew = 0x78;
    uint16_t machine = 0x8664;
    uint16_t characteristics = 0x22;
    uint16_t magic = 0x20B;
    uint16_t subsystem = 10;
    uint32_t section_alignment = 0x1000;
    uint32_t file_alignment = 0x200;
    uint32_t size_of_image = 0x3000;
    // Lowering this does not move the sections, so their raw offsets have to be lowered with it.
    uint32_t size_of_headers = 0x400;
    uint32_t size_of_initialized_data = 0x200;
    uint32_t checksum = 0x1234;
    uint32_t number_of_rva_and_sizes = 16;
    uint16_t size_of_optional_header = 240;
    // Non-zero fills in a certificate table entry that points to 0x800, without adding bytes
    // there.
    uint32_t certificate_size = 0;
    std::vector<MiniSection> sections = {
        {".text", 0x21, 0x1000, 0x200, 0x400, 0xC3},
        {".rodata", 0x4C, 0x2000, 0x200, 0x600, 0xAA},
    };
    std::vector<uint8_t> trailer;  // bytes after the last section's data

    // The 4-byte signature and the 20-byte file header come before the optional header.
    static constexpr size_t optional_header_at(uint32_t lfanew) { return lfanew + 24; }
    size_t section_table_at() const { return optional_header_at(lfanew) + size_of_optional_header; }

    std::vector<uint8_t> build() const
    {
        // The file reaches to the end of the headers or of the furthest raw data, whichever is
        // later.
        size_t end = size_of_headers;
        for (const MiniSection& s : sections)
            end = std::max<size_t>(end, size_t{s.raw_offset} + s.raw_size);
        std::vector<uint8_t> b(end, 0);
        // Little-endian. Bytes past the end are dropped, so a header field bent to point outside
        // the file cannot make build() write out of bounds.
        auto put = [&](size_t off, uint64_t v, int width) {
            for (int i = 0; i < width; i++)
                if (off + i < b.size())
                    b[off + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        b[0] = 'M';
        b[1] = 'Z';
        put(0x3C, lfanew, 4);
        put(lfanew, 0x00004550, 4);
        put(lfanew + 4, machine, 2);
        put(lfanew + 6, sections.size(), 2);
        put(lfanew + 20, size_of_optional_header, 2);
        put(lfanew + 22, characteristics, 2);
        size_t opt = optional_header_at(lfanew);
        put(opt + 0, magic, 2);
        put(opt + 8, size_of_initialized_data, 4);
        put(opt + 16, 0x1000, 4);
        put(opt + 24, 0x140000000, 8);
        put(opt + 32, section_alignment, 4);
        put(opt + 36, file_alignment, 4);
        put(opt + 56, size_of_image, 4);
        put(opt + 60, size_of_headers, 4);
        put(opt + 64, checksum, 4);
        put(opt + 68, subsystem, 2);
        put(opt + 108, number_of_rva_and_sizes, 4);
        // The data directories start at offset 112 with 8 bytes each; entry 4 is the certificate
        // table.
        put(opt + 112 + 4 * 8, certificate_size ? 0x800 : 0, 4);
        put(opt + 112 + 4 * 8 + 4, certificate_size, 4);
        size_t h = section_table_at();
        for (const MiniSection& s : sections) {
            // Longer names are cut at 8 bytes, and one of exactly 8 has no NUL.
            for (size_t i = 0; i < s.name.size() && i < 8; i++)
                put(h + i, static_cast<uint8_t>(s.name[i]), 1);
            put(h + 8, s.virtual_size, 4);
            put(h + 12, s.virtual_address, 4);
            put(h + 16, s.raw_size, 4);
            put(h + 20, s.raw_offset, 4);
            put(h + 36, 0x40000040, 4);
            for (size_t i = 0; i < s.raw_size; i++)
                put(size_t{s.raw_offset} + i, s.fill, 1);
            h += 40;
        }
        // Appended last, so the trailer is covered neither by a section nor by the size computed
        // above.
        b.insert(b.end(), trailer.begin(), trailer.end());
        return b;
    }
};

} // namespace uki::test
