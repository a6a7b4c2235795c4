#include "sev.h"

namespace {
constexpr uint64_t SEV_STATUS_SNP = 1u << 2;
// Supported: bits 0, 1, 2, 7, 8, 9, 11, 14, 17 and 23.
constexpr uint64_t SNP_UNSUPPORTED_MASK = 0xFFFFFFFFFF7DB478;
}

// Encrypted guests are not detected yet: the image runs as a plain guest.
uint64_t sev_status_read()
{
    return 0;
}

uint64_t snp_unsupported_features(uint64_t status)
{
    if (!(status & SEV_STATUS_SNP))
        return 0;
    return status & SNP_UNSUPPORTED_MASK;
}

void sev_enable_guest(boot_params* bp)
{
    (void)bp;
}
