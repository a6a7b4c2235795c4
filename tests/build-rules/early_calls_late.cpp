// Breaks the early-code rule: code that runs before the image moves calls
// code outside the early sections, which may write anything.
#include "early.h"

extern "C" {
[[gnu::noinline]] unsigned long late(unsigned long v)
{
    return v * 3;
}

OVLAN_EARLY unsigned long rule_breaker(unsigned long v)
{
    return late(v) + 1;
}
}
