// Assembles the ovlan file from the linked real-mode and protected-mode
// parts: fills every header value that follows from the build and refuses
// to produce an image that breaks any rule of the layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_facts.h"

namespace ovlan {

// Longest kernel release text: it ends with its NUL before 0x4560.
inline constexpr size_t release_max = 0x5F;

bool build_image(const SetupFacts& setup, const PmFacts& pm, const std::string& release, std::vector<uint8_t>* image,
                 std::string* error);

} // namespace ovlan
