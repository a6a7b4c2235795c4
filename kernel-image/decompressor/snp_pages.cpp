/*
 * Keeps two records of a page in step: the hypervisor's page state, changed through the GHCB MSR,
 * and the guest's validation. snp_vmpl selects who validates, so it and svsm_caa must be settled
 * before the first page changes. Failures end the guest, so the page functions return no status.
 */
#include "snp_pages.h"

#include "early.h"
#include "ghcb_msr.h"
#include "hw.h"
#include "sev.h"
#include "svsm_call.h"

OVLAN_EARLY_DATA uint8_t snp_vmpl;
OVLAN_EARLY_DATA uint64_t svsm_caa;
OVLAN_EARLY_DATA uint8_t snp_evict_needed;
uint8_t snp_detected;

namespace {

constexpr uint64_t PAGE_SIZE = 4096;
constexpr uint64_t PSC_FRAME_MASK = 0x000FFFFFFFFFF000;
constexpr uint32_t MEM_ENCRYPT_SVSM_PRESENT = 1u << 28;

void page_state_change(uint64_t address, uint64_t operation)
{
    // The frame address fills bits 12 to 51, the operation starts at bit 52 and the request code
    // takes the low 12. A nonzero upper half in the reply is an error, even with the right code.
    uint64_t response = ghcb_msr_call_restoring((address & PSC_FRAME_MASK) | operation << 52 | GHCB_MSR_PSC_REQ);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_PSC_RESP || response >> 32)
        sev_terminate(TERM_SET_BOOT, TERM_PAGE_STATE_CHANGE);
}

void svsm_pvalidate(uint64_t physical, bool validate, uint64_t caa, uint64_t caa_physical)
{
    uint64_t flags = hw::interrupts_save_disable();
    auto* area = reinterpret_cast<svsm_calling_area*>(caa);
    area->pvalidate.entries = 1;
    area->pvalidate.next = 0;
    area->pvalidate.reserved = 0;
    // Page alignment leaves the low bits free for the validate flag.
    area->pvalidate.entry[0] = (physical & ~(PAGE_SIZE - 1)) | (validate ? SVSM_PVALIDATE_VALIDATE : 0);
    svsm_call_record call{};
    call.caa = area;
    call.rax = SVSM_CORE_PVALIDATE;
    call.rcx = caa_physical + __builtin_offsetof(svsm_calling_area, pvalidate);
    int result;
    // Busy means the request was not carried out yet, so the same call is repeated.
    do
        result = svsm_call_msr(&call);
    while (result == SEV_ERR_BUSY);
    if (result != 0)
        sev_terminate(TERM_SET_BOOT, TERM_PVALIDATE);
    hw::interrupts_restore(flags);
}

void page_make_private(uint64_t address)
{
    // The page must be assigned to the guest before it can be validated; sharing runs in the
    // reverse order.
    page_state_change(address, PSC_OP_PRIVATE);
    pvalidate_page(address, address, true, svsm_caa, svsm_caa);
}

}  // namespace

void pvalidate_page(uint64_t address, uint64_t physical, bool validate, uint64_t caa, uint64_t caa_physical)
{
    if (snp_vmpl == 0) {
        hw::PvalidateResult r = hw::pvalidate(address, validate);
        // No change means the page was already in the requested state, which counts as a failure
        // too.
        if (r.rc != 0 || r.no_change)
            sev_terminate(TERM_SET_BOOT, TERM_PVALIDATE);
    } else {
        svsm_pvalidate(physical, validate, caa, caa_physical);
    }
    if (validate && snp_evict_needed) {
        auto* page = reinterpret_cast<volatile const uint8_t*>(address & ~(PAGE_SIZE - 1));
        (void)page[0];
        (void)page[PAGE_SIZE - 1];
    }
}

void snp_page_make_private(uint64_t address)
{
    if (guest_sev_status & SEV_STATUS_SNP)
        page_make_private(address);
}

void snp_page_make_shared(uint64_t address)
{
    if (!(guest_sev_status & SEV_STATUS_SNP))
        return;
    pvalidate_page(address, address, false, svsm_caa, svsm_caa);
    page_state_change(address, PSC_OP_SHARED);
}

void snp_accept_range(uint64_t start, uint64_t end)
{
    // An end inside a page takes in that whole page: 0x1000 to 0x2800 covers two.
    for (uint64_t page = start; page < end; page += PAGE_SIZE)
        page_make_private(page);
}

bool snp_detect()
{
    // Only a positive result is latched; a negative one is worked out again on each call.
    if (snp_detected)
        return true;
    hw::CpuidResult leaf;
    if (!sev_cpuid_probe(&leaf) || !(hw::rdmsr(MSR_SEV_STATUS) & SEV_STATUS_SNP))
        return false;
    snp_detected = 1;
    if (snp_vmpl == 0 && (leaf.eax & MEM_ENCRYPT_SVSM_PRESENT)) {
        svsm_caa = hw::rdmsr(MSR_SVSM_CAA);
        snp_vmpl = 0xFF;
    }
    return true;
}
