/*
 * Moves one 4 KiB page between private memory and memory shared with the hypervisor, and sends
 * exit requests through it. Setup shares and clears the page before active_ghcb points at it;
 * shutdown drops that pointer first, then encrypts and unmaps the page.
 */
#include "ghcb_page.h"

#include "console.h"
#include "cpu_features.h"
#include "ghcb_msr.h"
#include "early.h"
#include "hw.h"
#include "identmap.h"
#include "insn_decoder.h"
#include "memory_ops.h"
#include "sev.h"

OVLAN_EARLY_DATA uint16_t ghcb_version;
ghcb* active_ghcb;
alignas(4096) ghcb ghcb_page;

bool ghcb_setup()
{
    if (page_set_decrypted(ghcb_page_address()) != 0)
        return false;
    // Cleared after the sharing, so that the zeroes go through the unencrypted mapping and the
    // hypervisor reads them as zeroes.
    OVLAN_LIBC(memset)(&ghcb_page, 0, sizeof ghcb_page);
    active_ghcb = &ghcb_page;
    insn_tables_init();
    if (guest_sev_status & SEV_STATUS_SNP)
        ghcb_register(ghcb_page_address());
    return true;
}

void ghcb_shutdown()
{
    if (!active_ghcb)
        return;
    sev_es_cpu_check();
    // Dropped before the page changes state, so that a request made from here on takes the MSR
    // protocol.
    active_ghcb = nullptr;
    if (page_set_encrypted(ghcb_page_address()) != 0)
        fatal_error("Can't map GHCB page encrypted");
    if (page_set_not_present(ghcb_page_address()) != 0)
        fatal_error("Can't unmap GHCB page");
}

void ghcb_vmgexit(ghcb* page, uint64_t exit_code, uint64_t exit_info_1, uint64_t exit_info_2)
{
    page->sw_exit_code = exit_code;
    page->sw_exit_info_1 = exit_info_1;
    page->sw_exit_info_2 = exit_info_2;
    ghcb_mark_valid(page, GHCB_VALID_SW_EXIT_CODE);
    ghcb_mark_valid(page, GHCB_VALID_SW_EXIT_INFO_1);
    ghcb_mark_valid(page, GHCB_VALID_SW_EXIT_INFO_2);
    hw::wrmsr(MSR_GHCB, reinterpret_cast<uint64_t>(page));
    hw::vmgexit();
}

bool ghcb_page_contains(uint64_t address)
{
    return (address & ~uint64_t{0xFFF}) == ghcb_page_address();
}

bool sev_es_cpu_check()
{
    if (!cpu_has_feature(X86_FEATURE_RDRAND))
        fatal_error("RDRAND instruction not supported - no trusted source of randomness available");
    return true;
}
