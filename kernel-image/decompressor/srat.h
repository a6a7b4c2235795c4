#pragma once
// The ACPI SRAT's memory ranges that are not hot-pluggable.
#include <stdint.h>

// Fills immovable_regions (kaslr_placement.h) and returns how many it wrote;
// 0 means no restriction (no SRAT, "acpi=off", a malformed table or more
// ranges than fit).
uint32_t srat_count_immovable();
