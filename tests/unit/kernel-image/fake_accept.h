#pragma once
// Fake of the memory acceptance: records every range accepted, in order.
#include <stdint.h>

#include <utility>
#include <vector>

namespace fake_accept {

// [start, end) of each accept_memory_range call.
std::vector<std::pair<uint64_t, uint64_t>>& calls();

}  // namespace fake_accept
