#pragma once
// AMD SEV guest support used by the EFI stub.
#include <stdint.h>

struct boot_params;

// The SEV status MSR when the processor reports SEV, else 0.
uint64_t sev_status_read();
// The enabled SEV-SNP features this image cannot run with.
uint64_t snp_unsupported_features(uint64_t status);
void sev_enable_guest(boot_params* bp);
