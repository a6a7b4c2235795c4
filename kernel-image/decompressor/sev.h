#pragma once
// AMD SEV, SEV-ES and SEV-SNP guests: which mode is active, the encryption
// bit, and the checks both boot paths run. The EFI stub reads the status and
// checks the SEV-SNP features before it loads anything, and enables the guest
// support after leaving boot services; the legacy entries do the same from
// the 64-bit entry and the identity-map set-up. What the 64-bit entry runs
// before the image moves is early code (early.h).
#include <stdint.h>

#include "hw.h"

struct boot_params;

// The SEV status MSR as last read (bit 0 SEV, 1 SEV-ES, 2 SEV-SNP, 11
// Secure TSC); the 32-bit entry sets its low half to 1 when it finds an
// encryption bit.
extern uint64_t guest_sev_status;
// The encryption bit as a mask once SEV is active, else 0.
extern uint64_t encryption_mask;

inline constexpr uint64_t SEV_STATUS_SEV = 1u << 0;
inline constexpr uint64_t SEV_STATUS_ES = 1u << 1;
inline constexpr uint64_t SEV_STATUS_SNP = 1u << 2;
inline constexpr uint64_t SEV_STATUS_SECURE_TSC = 1u << 11;

// CPUID 0x8000001F into *leaf when the processor reports that leaf and SEV
// in it (EAX bit 1); sets snp_evict_needed from it then.
bool sev_cpuid_probe(hw::CpuidResult* leaf);

// The SEV status MSR when the processor reports SEV, else 0.
uint64_t sev_status_read();
// The enabled SEV-SNP features this image cannot run with.
uint64_t snp_unsupported_features(uint64_t status);
// Detects SEV, SEV-ES and SEV-SNP and sets the encryption state; ends the
// guest, or halts, on any inconsistency. The 64-bit entry calls it before the
// move, the EFI stub after leaving boot services.
extern "C" void sev_enable_guest(boot_params* bp);
// The legacy path's counterpart of the EFI stub's feature check: ends the
// guest, telling the hypervisor which features are in the way.
void snp_features_enforce();
// Adds the CC blob and the SEV-SNP CPUID table to the new identity map, then
// checks the encryption bit through it.
void sev_prepare_identmap(uint64_t top_table);
