#pragma once
// Small PE32+ images for the stub's tests: sections laid out at file offsets equal to
// their virtual addresses, so the file bytes are also the image as loaded.

#include <stdint.h>

#include <string>
#include <vector>

namespace test_pe {

struct Section {
    std::string name;               // up to 8 characters
    std::vector<uint8_t> data;
    int64_t virtual_size = -1;      // -1: the data's length
    int64_t virtual_address = -1;   // -1: laid out after the previous section
};

struct Options {
    uint16_t machine = 0x8664;
    uint16_t magic = 0x20B;
    uint16_t major_image_version = 3;
    uint32_t e_lfanew = 0x80;
    int32_t number_of_sections = -1;  // -1: the number of sections given
    // -1: the size of a whole optional header. A smaller one puts the section table over
    // the optional header's fields, as a malformed image does.
    int32_t size_of_optional_header = -1;
};

std::vector<uint8_t> build(const std::vector<Section>& sections, const Options& options = {});

std::vector<uint8_t> bytes(std::string_view text);

// Offsets into a built image, for tests that damage one field.
constexpr size_t E_LFANEW = 0x3C;
size_t pe_offset(const std::vector<uint8_t>& image);
size_t section_table_offset(const std::vector<uint8_t>& image);

template <class T> void put(std::vector<uint8_t>& buf, size_t off, T v)
{
    for (size_t i = 0; i < sizeof(T); i++)
        buf.at(off + i) = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

}  // namespace test_pe
