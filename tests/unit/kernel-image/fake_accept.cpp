/*
 * Appends the bounds of each accept_memory_range call to one static list, which keeps growing
 * until a test clears it.
 */
#include "fake_accept.h"

#include "accept_memory.h"

namespace fake_accept {

std::vector<std::pair<uint64_t, uint64_t>>& calls()
{
    static std::vector<std::pair<uint64_t, uint64_t>> c;
    return c;
}

}  // namespace fake_accept

void accept_memory_range(uint64_t start, uint64_t end)
{
    fake_accept::calls().emplace_back(start, end);
}
