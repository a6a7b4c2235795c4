#include "accept_memory.h"

// A guest without memory encryption has no unaccepted memory to accept.
// TDX and SEV-SNP acceptance come with their guest support.
void accept_memory_range(uint64_t start, uint64_t end)
{
    (void)start;
    (void)end;
}
