#pragma once
// A random source for the placement tests: kaslr_random_long hands out the
// scripted values in order (then 0) and records each caller's purpose.
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

namespace scripted_random {
extern std::deque<uint64_t> values;
extern std::vector<std::string> purposes;
void reset();
}  // namespace scripted_random
