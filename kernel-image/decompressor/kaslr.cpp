#include "kaslr.h"

// No entropy source is wired up yet: the placement stays at its fixed start.
uint64_t kaslr_random_long(const char* purpose)
{
    (void)purpose;
    return 0;
}
