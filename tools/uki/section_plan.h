// Which payload sections go into the image, and in which order.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/unified_sections.h"

namespace uki {

// The section names the stub looks up, in the order it lists them: the stub's own list.
inline constexpr std::array<std::string_view, _UNIFIED_SECTION_MAX> unified_section_names = [] {
    std::array<std::string_view, _UNIFIED_SECTION_MAX> names;
    for (size_t i = 0; i < names.size(); i++)
        names[i] = unified_sections[i];
    return names;
}();

inline constexpr std::string_view profile_section = unified_sections[UNIFIED_SECTION_PROFILE];

std::optional<size_t> unified_section_index(std::string_view name);

// Only devicetree candidates may appear more than once in one part.
bool section_repeatable(std::string_view name);

// One payload section asked for on the command line.
struct SectionRequest {
    std::string name;        // a unified section name
    std::string path;        // file holding the contents, unless inline
    std::string text;        // contents given on the command line
    bool is_inline = false;
    int profile = -1;        // -1: the base part; else the profile number, from 0

    std::string origin() const;      // the file or option that supplied it, for messages
};

// Base sections in list order, then each profile: its ".profile" section
// followed by its own sections in list order. Devicetree candidates keep
// their command-line order. A second copy of a single-instance section in
// one part is refused.
bool plan_sections(const std::vector<SectionRequest>& requests, std::vector<SectionRequest>* ordered,
                   std::string* error);

std::string part_name(int profile);

} // namespace uki
