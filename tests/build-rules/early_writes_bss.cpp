// Breaks the early-code rule: code that runs before the image moves writes a
// zero-initialised variable, whose value the move would leave behind.
#include "early.h"

extern "C" {
unsigned long lost_in_the_move;

OVLAN_EARLY void rule_breaker(unsigned long v)
{
    lost_in_the_move = v;
}
}
