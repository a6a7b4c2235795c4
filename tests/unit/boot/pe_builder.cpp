/*
 * Builds a PE image in a byte vector for tests, laid out so that each section's file offset equals
 * its address and the same bytes can serve as file and as loaded image. The build runs in two
 * passes: the first places the sections and finds the total size, the second writes the headers
 * and copies the data. Options can override header fields, and the offset helpers read their
 * positions back from a finished image.
 */
#include "pe_builder.h"

#include <string.h>

namespace test_pe {

namespace {

constexpr uint32_t ALIGNMENT = 0x1000;

// Rounds up to a whole page: 0x1001 gives 0x2000 and 0 stays 0. The sum is made in 64 bits and
// then cut to 32.
uint32_t align(uint64_t v)
{
    return static_cast<uint32_t>((v + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
}

}  // namespace

std::vector<uint8_t> bytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

size_t pe_offset(const std::vector<uint8_t>& image)
{
    uint32_t v;
    memcpy(&v, image.data() + E_LFANEW, 4);
    return v;
}

size_t section_table_offset(const std::vector<uint8_t>& image)
{
    size_t pe = pe_offset(image);
    uint16_t opt;
    memcpy(&opt, image.data() + pe + 20, 2);
    // 24 is the 4-byte signature plus the 20-byte file header. With the PE header at 0x80 and 240
    // optional bytes the table starts at 0x188.
    return pe + 24 + opt;
}

std::vector<uint8_t> build(const std::vector<Section>& sections, const Options& o)
{
    bool plus = o.magic == 0x20B;
    // A negative option means the usual size for the format. An explicit size also moves the
    // section table, which follows directly.
    uint16_t opt_size = o.size_of_optional_header >= 0 ? static_cast<uint16_t>(o.size_of_optional_header)
                                                       : plus ? 240 : 224;
    size_t table = o.e_lfanew + 24 + opt_size;
    uint32_t headers = align(table + 40 * sections.size());

    std::vector<uint32_t> addresses;
    uint32_t next = headers, end = headers;
    for (const auto& s : sections) {
        uint32_t va = s.virtual_address >= 0 ? static_cast<uint32_t>(s.virtual_address) : next;
        addresses.push_back(va);
        uint64_t vsize = s.virtual_size >= 0 ? static_cast<uint64_t>(s.virtual_size) : s.data.size();
        // A section takes the larger of its data and its memory size: 5 bytes of data with a size
        // of 0x2000 at 0x1000 end at 0x3000.
        uint32_t stop = align(va + (s.data.size() > vsize ? s.data.size() : vsize));
        next = stop > next ? stop : next;
        end = stop > end ? stop : end;
    }

    std::vector<uint8_t> img(end, 0);
    img[0] = 'M';
    img[1] = 'Z';
    put<uint32_t>(img, E_LFANEW, o.e_lfanew);
    size_t pe = o.e_lfanew;
    put<uint32_t>(img, pe, 0x00004550);
    put<uint16_t>(img, pe + 4, o.machine);
    // An override changes this count alone; the table below still gets an entry for each section.
    put<uint16_t>(img, pe + 6,
                  static_cast<uint16_t>(o.number_of_sections >= 0 ? o.number_of_sections : sections.size()));
    put<uint16_t>(img, pe + 20, opt_size);
    put<uint16_t>(img, pe + 22, 0x0022);  // executable, large-address aware
    size_t opt = pe + 24;
    put<uint16_t>(img, opt, o.magic);
    put<uint32_t>(img, opt + 16, sections.empty() ? 0 : addresses[0]);  // entry point
    if (plus)
        put<uint64_t>(img, opt + 24, 0x140000000ull);
    else
        put<uint32_t>(img, opt + 28, 0x400000);
    put<uint32_t>(img, opt + 32, ALIGNMENT);
    put<uint32_t>(img, opt + 36, ALIGNMENT);
    put<uint16_t>(img, opt + 44, o.major_image_version);
    put<uint32_t>(img, opt + 56, end);
    put<uint32_t>(img, opt + 60, headers);
    put<uint16_t>(img, opt + 68, 10);  // EFI application
    put<uint32_t>(img, opt + (plus ? 108 : 92), 16);

    for (size_t i = 0; i < sections.size(); i++) {
        const Section& s = sections[i];
        size_t h = table + 40 * i;
        // A shorter name is padded by the zeros already there, an 8-character one has no NUL, and
        // a longer one is cut.
        memcpy(img.data() + h, s.name.data(), s.name.size() < 8 ? s.name.size() : 8);
        uint64_t vsize = s.virtual_size >= 0 ? static_cast<uint64_t>(s.virtual_size) : s.data.size();
        put<uint32_t>(img, h + 8, vsize);
        put<uint32_t>(img, h + 12, addresses[i]);
        put<uint32_t>(img, h + 16, align(s.data.size()));
        put<uint32_t>(img, h + 20, addresses[i]);
        put<uint32_t>(img, h + 36, 0x40000040);  // initialised data, readable
        // An address of 0xFFFFF000 makes the rounded end wrap to 0, so the section lies outside
        // the vector and its data is left out.
        if (!s.data.empty() && addresses[i] + s.data.size() <= img.size())
            memcpy(img.data() + addresses[i], s.data.data(), s.data.size());
    }
    return img;
}

}  // namespace test_pe
