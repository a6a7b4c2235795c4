#pragma once
// SEV-SNP page states: turning 4 KiB pages private (validated) or shared,
// directly with PVALIDATE at VMPL0 or through the SVSM below it, accepting
// memory, and the early detection that memory acceptance relies on.
#include <stdint.h>

// 0 at VMPL0; else the VMPL the secrets page names, or 0xFF when the SVSM was
// found through its MSR.
extern uint8_t snp_vmpl;
// The SVSM calling area (identity-mapped: also its physical address).
extern uint64_t svsm_caa;
// Set when the processor does not keep caches coherent across a page's
// encryption change: a validated page is then read once to evict it.
extern uint8_t snp_evict_needed;
// Once-latch of snp_detect.
extern uint8_t snp_detected;

// With SEV-SNP active: page-state change to private, then validation.
void snp_page_make_private(uint64_t address);
// With SEV-SNP active: validation rescinded, then page-state change to shared.
void snp_page_make_shared(uint64_t address);
void pvalidate_page(uint64_t address, uint64_t physical, bool validate, uint64_t caa, uint64_t caa_physical);
// Makes every 4 KiB page of [start, end) private and validated. Runs before
// sev_enable_guest on the EFI path, so it asks only that snp_detect is true.
void snp_accept_range(uint64_t start, uint64_t end);
// Whether this is an SEV-SNP guest, without the CC blob; finds the SVSM
// through its MSR when nothing named one.
bool snp_detect();
