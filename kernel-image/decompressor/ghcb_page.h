#pragma once
// The GHCB page of the legacy boot path: set up by the first #VC that needs
// it, shut down before the jump into the kernel proper.
#include <stdint.h>

#include "ghcb_layout.h"

// The negotiated GHCB protocol version: 0 until negotiated, then 1 or 2.
extern uint16_t ghcb_version;
// ghcb_page while the page is in use, else null (requests then use the MSR
// protocol).
extern ghcb* active_ghcb;
extern ghcb ghcb_page;

inline uint64_t ghcb_page_address()
{
    return reinterpret_cast<uint64_t>(&ghcb_page);
}

// Shares the page with the hypervisor, clears it and makes it the active
// GHCB (registering it with SEV-SNP); false when the page cannot be shared.
bool ghcb_setup();
// Makes the page private again and unmaps it; nothing when none is active.
void ghcb_shutdown();
// Puts the exit code and both exit informations into the page, marked
// valid, and hands the page to the hypervisor (GHCB MSR, VMGEXIT).
void ghcb_vmgexit(ghcb* page, uint64_t exit_code, uint64_t exit_info_1, uint64_t exit_info_2);
// Whether the address's 4 KiB page is the GHCB page.
bool ghcb_page_contains(uint64_t address);
// An SEV-ES guest needs a trusted source of randomness: halts without RDRAND.
bool sev_es_cpu_check();
