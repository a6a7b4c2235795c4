// The korvane-uki command line.
#pragma once

#include <string>
#include <vector>

#include "section_plan.h"

namespace uki {

struct Options {
    std::string stub;
    bool addon = false;                    // an addon instead of a UKI: no stub
    std::string output;
    std::vector<SectionRequest> sections;  // in command-line order
    bool help = false;
};

// Parses the arguments after the program name. On failure `error` says
// which argument is wrong.
bool parse_options(const std::vector<std::string>& args, Options* options, std::string* error);

std::string usage_text();

} // namespace uki
