#include "scripted_random.h"

#include "kaslr.h"

namespace scripted_random {
std::deque<uint64_t> values;
std::vector<std::string> purposes;

void reset()
{
    values.clear();
    purposes.clear();
}
}  // namespace scripted_random

// Stands in for the image's random source, which this test executable does
// not link.
uint64_t kaslr_random_long(const char* purpose)
{
    scripted_random::purposes.push_back(purpose);
    if (scripted_random::values.empty())
        return 0;
    uint64_t v = scripted_random::values.front();
    scripted_random::values.pop_front();
    return v;
}
