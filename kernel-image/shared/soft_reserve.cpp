/*
 * Stores the answer inverted, so the zero-initialised flag means enabled.
 */
#include "soft_reserve.h"

namespace {
bool soft_reserve_ignored;
}  // namespace

bool soft_reserve_enabled()
{
    return !soft_reserve_ignored;
}

void soft_reserve_set(bool enabled)
{
    soft_reserve_ignored = !enabled;
}
