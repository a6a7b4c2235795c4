#pragma once
// AMD SEV guest support, on both boot paths. Encrypted guests are not
// supported yet: the routines keep their places in the flows and behave as
// in a plain guest.
#include <stdint.h>

struct boot_params;

// The SEV status MSR as last read (bit 0 SEV, 1 SEV-ES, 2 SEV-SNP); the
// 32-bit entry sets its low half to 1 when it finds an encryption bit.
extern uint64_t guest_sev_status;
// The encryption bit of page-table entries, 0 without SEV.
extern uint64_t encryption_mask;
inline constexpr uint64_t SEV_STATUS_ES = 1u << 1;

// The SEV status MSR when the processor reports SEV, else 0.
uint64_t sev_status_read();
// The enabled SEV-SNP features this image cannot run with.
uint64_t snp_unsupported_features(uint64_t status);
// Detects the encryption mode and sets the state above. Early code (early.h):
// the 64-bit entry calls it before the move.
extern "C" void sev_enable_guest(boot_params* bp);
// The identity map's preparation and check for SEV-SNP (top: the new top table).
void sev_prepare_identmap(uint64_t top);
// Ends an SEV-SNP guest whose enabled features this image cannot run with.
void snp_features_enforce();
// The SEV-SNP page state of the 4 KiB page at address, around a change of its
// encryption bit.
void snp_page_make_shared(uint64_t address);
void snp_page_make_private(uint64_t address);
// Whether address lies in the GHCB page.
bool ghcb_page_contains(uint64_t address);
// Gives the GHCB page back to encrypted memory before the kernel proper runs.
void ghcb_shutdown();
