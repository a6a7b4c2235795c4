#pragma once
// The confidential-computing information block that the firmware or the
// loader hands an SEV-SNP guest: where the SEV-SNP CPUID table and the
// secrets page are.
#include <stddef.h>
#include <stdint.h>

struct boot_params;

inline constexpr uint32_t CC_BLOB_MAGIC = 0x45444D41;  // "AMDE"

struct cc_blob_info {
    uint32_t magic;
    uint16_t version;
    uint16_t reserved_0;
    uint64_t secrets_phys;
    uint32_t secrets_len;
    uint32_t reserved_1;
    uint64_t cpuid_phys;
    uint32_t cpuid_len;
    uint32_t reserved_2;
};
static_assert(offsetof(cc_blob_info, secrets_phys) == 0x08);
static_assert(offsetof(cc_blob_info, secrets_len) == 0x10);
static_assert(offsetof(cc_blob_info, cpuid_phys) == 0x18);
static_assert(offsetof(cc_blob_info, cpuid_len) == 0x20);
static_assert(sizeof(cc_blob_info) == 40);

// The fields of the SEV-SNP secrets page that name the SVSM.
inline constexpr uint32_t SNP_SECRETS_PAGE_BYTES = 4096;
inline constexpr size_t SNP_SECRETS_SVSM_SIZE = 0x148;    // u64
inline constexpr size_t SNP_SECRETS_SVSM_CAA = 0x150;     // u64
inline constexpr size_t SNP_SECRETS_SVSM_VMPL = 0x15C;    // u8

// The block's address: the firmware's configuration table first, else the
// first SETUP_CC_BLOB record; 0 when there is none.
uint64_t cc_blob_find(const boot_params* bp);
// Checks the block, copies its CPUID table and, below VMPL0, finds the SVSM;
// ends the guest on anything inconsistent.
void cc_blob_take(uint64_t blob);
