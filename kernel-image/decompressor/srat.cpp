#include "srat.h"

// The ACPI tables are not walked yet: no range restricts the placement.
uint32_t srat_count_immovable()
{
    return 0;
}
