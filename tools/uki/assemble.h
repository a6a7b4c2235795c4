// Appends payload sections to the stub image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stub_image.h"

namespace uki {

struct Payload {
    std::string name;            // section name, at most 8 bytes
    std::string origin;          // where the bytes came from, for messages
    std::vector<uint8_t> bytes;  // never empty
};

// The stub's bytes with one new section per payload, in the given order:
// each placed at the next page (or larger SectionAlignment) boundary after
// the image's end and at the next FileAlignment boundary of the file, VirtualSize the
// payload's length, readable initialised data. SizeOfImage,
// SizeOfInitializedData and NumberOfSections follow; CheckSum becomes 0
// (not computed). The stub's own bytes keep their places.
bool assemble_uki(const StubImage& stub, std::string_view stub_name, const std::vector<Payload>& payloads,
                  std::vector<uint8_t>* out, std::string* error);

} // namespace uki
