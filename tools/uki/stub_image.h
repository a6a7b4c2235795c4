// The stub's PE32+ headers as the assembler needs them, read and checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host_bytes.h"

namespace uki {

struct StubSection {
    std::string name;             // up to the first NUL of the 8-byte field
    uint32_t virtual_size = 0;
    uint32_t virtual_address = 0;
    uint32_t raw_size = 0;
    uint32_t raw_offset = 0;
};

struct StubImage {
    ByteView bytes;
    size_t optional_header = 0;       // file offset of the optional header
    size_t section_table = 0;         // file offset of the first section header
    uint32_t section_alignment = 0;
    uint32_t file_alignment = 0;
    uint32_t size_of_image = 0;
    uint32_t size_of_headers = 0;
    uint32_t size_of_initialized_data = 0;
    std::vector<StubSection> sections;
    size_t header_room_end = 0;       // new section headers may extend up to here
};

// Reads a PE32+ EFI application for x86-64. Refuses anything else, a signed
// image, and tables that point outside the file; `name` names the stub in
// the message.
bool read_stub_image(ByteView bytes, std::string_view name, StubImage* image, std::string* error);

} // namespace uki
