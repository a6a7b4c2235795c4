#include "sev.h"

#include "early.h"

OVLAN_EARLY_DATA uint64_t guest_sev_status;
OVLAN_EARLY_DATA uint64_t encryption_mask;

namespace {
constexpr uint64_t SEV_STATUS_SNP = 1u << 2;
// Supported: bits 0, 1, 2, 7, 8, 9, 11, 14, 17 and 23.
constexpr uint64_t SNP_UNSUPPORTED_MASK = 0xFFFFFFFFFF7DB478;
}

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

OVLAN_EARLY void sev_enable_guest(boot_params* bp)
{
    (void)bp;
}

void sev_prepare_identmap(uint64_t top)
{
    (void)top;
}

void snp_features_enforce() {}

void snp_page_make_shared(uint64_t address)
{
    (void)address;
}

void snp_page_make_private(uint64_t address)
{
    (void)address;
}

bool ghcb_page_contains(uint64_t address)
{
    (void)address;
    return false;
}

void ghcb_shutdown() {}
