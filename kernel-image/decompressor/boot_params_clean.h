#pragma once
// The clean-up of a boot-parameter block whose loader set the sentinel byte:
// such a loader copied the setup header into a block it did not clear first,
// so everything but the fields a loader fills legitimately becomes zero.
#include <stdint.h>

struct boot_params;

struct preserved_field {
    uint32_t offset;
    uint32_t length;
};

inline constexpr unsigned BOOT_PARAMS_PRESERVED_FIELDS = 20;
extern const preserved_field boot_params_preserved_fields[BOOT_PARAMS_PRESERVED_FIELDS];

// When the sentinel byte is set, zeroes every byte of the 4 KiB block that no
// preserved field covers. Early code: the 64-bit entry runs it before the move.
void boot_params_sentinel_clean(boot_params* bp);
