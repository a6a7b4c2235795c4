/*
 * Works out which SEV mode is active and leaves the result in guest_sev_status and
 * encryption_mask. sev_enable_guest goes from CPUID and the CC blob to the status MSR, then to the
 * agreement with the hypervisor, and sets the mask last. snp_features_enforce and
 * sev_prepare_identmap act on that stored state, so they belong after it; sev_status_read and
 * snp_unsupported_features do not depend on it.
 */
#include "sev.h"

#include <bootproto/boot_params.h>

#include "boot_state.h"
#include "cbit_check.h"
#include "cc_blob.h"
#include "console.h"
#include "early.h"
#include "ghcb_msr.h"
#include "ghcb_page.h"
#include "identmap.h"
#include "snp_pages.h"

OVLAN_EARLY_DATA uint64_t guest_sev_status;
OVLAN_EARLY_DATA uint64_t encryption_mask;

namespace {

constexpr uint32_t CPUID_EXT_MAX = 0x80000000;
constexpr uint32_t CPUID_MEM_ENCRYPT = 0x8000001F;
constexpr uint32_t MEM_ENCRYPT_SEV = 1u << 1;
constexpr uint32_t MEM_ENCRYPT_COHERENCY_ENFORCED = 1u << 31;  // in EBX
constexpr uint32_t MEM_ENCRYPT_CBIT_MASK = 0x3F;                // in EBX
// Supported: bits 0, 1, 2, 7, 8, 9, 11, 14, 17 and 23.
constexpr uint64_t SNP_UNSUPPORTED_MASK = 0xFFFFFFFFFF7DB478;
// sw_exit_info_1 of a termination through the GHCB page: reason set 0 in
// bits 0-3, reason code 2 in bits 4-11.
constexpr uint64_t GHCB_TERM_SNP_UNUSABLE = TERM_SET_GENERAL | TERM_GENERAL_SNP_UNUSABLE << 4;

// Ends the guest through the GHCB page, handing the hypervisor the features
// that are in the way.
[[noreturn]] void ghcb_terminate_unsupported(ghcb* page, uint64_t unsupported)
{
    ghcb_invalidate(page);
    ghcb_vmgexit(page, SVM_VMGEXIT_TERMINATE, GHCB_TERM_SNP_UNUSABLE, unsupported);
    // Keeps the noreturn promise should the hypervisor resume the guest.
    hw::halt_forever();
}

}  // namespace

OVLAN_EARLY bool sev_cpuid_probe(hw::CpuidResult* leaf)
{
    // A processor may answer a leaf beyond its maximum with unrelated data, so the maximum is
    // tested first.
    if (hw::cpuid(CPUID_EXT_MAX, 0).eax < CPUID_MEM_ENCRYPT)
        return false;
    *leaf = hw::cpuid(CPUID_MEM_ENCRYPT, 0);
    if (!(leaf->eax & MEM_ENCRYPT_SEV))
        return false;
    snp_evict_needed = !(leaf->ebx & MEM_ENCRYPT_COHERENCY_ENFORCED);
    return true;
}

uint64_t sev_status_read()
{
    hw::CpuidResult leaf;
    if (!sev_cpuid_probe(&leaf))
        return 0;
    // Read only after the probe succeeds, since RDMSR faults on a processor without this register.
    return hw::rdmsr(MSR_SEV_STATUS);
}

uint64_t snp_unsupported_features(uint64_t status)
{
    // Without SEV-SNP the feature bits do not matter. A status of 0xF yields 0x8: SNP is active
    // and bit 3 is not among the supported ones.
    if (!(status & SEV_STATUS_SNP))
        return 0;
    return status & SNP_UNSUPPORTED_MASK;
}

OVLAN_EARLY void sev_enable_guest(boot_params* bp)
{
    // Cleared before any return, so that a value left by the loader does not survive when no blob
    // is found.
    bp->cc_blob_address = 0;
    hw::CpuidResult leaf;
    if (!sev_cpuid_probe(&leaf))
        return;

    bool snp_announced = false;
    uint64_t blob = cc_blob_find(bp);
    if (blob) {
        cc_blob_take(blob);
        // The field has 32 bits: a block above 4 GiB stays for the kernel
        // proper to find through the firmware's table.
        if (blob < (uint64_t{1} << 32))
            bp->cc_blob_address = static_cast<uint32_t>(blob);
        // Probing again after the blob is taken refreshes leaf, whose EBX supplies the encryption
        // bit's position below.
        if (!sev_cpuid_probe(&leaf))
            early_fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
        snp_announced = true;
    } else if (!sev_cpuid_probe(&leaf)) {
        return;
    }

    guest_sev_status = hw::rdmsr(MSR_SEV_STATUS);
    if (!(guest_sev_status & SEV_STATUS_SEV))
        return;
    if ((guest_sev_status & SEV_STATUS_ES) && !ghcb_protocol_negotiate())
        sev_terminate(TERM_SET_GENERAL, TERM_GENERAL_PROTOCOL);
    if (guest_sev_status & SEV_STATUS_SNP) {
        if (ghcb_version < 2)
            sev_terminate(TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE);
        uint64_t response = ghcb_msr_call(GHCB_MSR_HV_FT_REQ);
        // The low 12 bits are the reply code; reply bit 12 becomes feature bit 0.
        uint64_t features = response >> 12;
        if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_HV_FT_RESP || !(features & GHCB_HV_FT_SNP))
            sev_terminate(TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE);
        // A guest below VMPL0 also needs the hypervisor to support several privilege levels.
        if (snp_vmpl && !(features & GHCB_HV_FT_SNP_MULTI_VMPL))
            sev_terminate(TERM_SET_BOOT, TERM_VMPL_UNSUPPORTED);
    }
    if (snp_announced && !(guest_sev_status & SEV_STATUS_SNP))
        early_fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    // Reached only when every check has passed, so the mask stays unset on the earlier returns.
    // Position 51 gives 0x8000000000000.
    encryption_mask = uint64_t{1} << (leaf.ebx & MEM_ENCRYPT_CBIT_MASK);
}

void snp_features_enforce()
{
    uint64_t unsupported = snp_unsupported_features(guest_sev_status);
    if (!unsupported)
        return;
    // Reporting the feature bits takes protocol version 2 and a GHCB page; without them the guest
    // ends through the MSR, with a reason code alone.
    if (ghcb_version < 2 || (!active_ghcb && !ghcb_setup()))
        sev_terminate(TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE);
    ghcb_terminate_unsupported(active_ghcb, unsupported);
}

void sev_prepare_identmap(uint64_t top_table)
{
    // The address is 0 when no blob was found or it lies above 4 GiB; nothing is added then, but
    // the encryption bit is still checked.
    if ((guest_sev_status & SEV_STATUS_SNP) && active_boot_params->cc_blob_address) {
        auto* blob = reinterpret_cast<const cc_blob_info*>(uint64_t{active_boot_params->cc_blob_address});
        identmap_add_range(reinterpret_cast<uint64_t>(blob), reinterpret_cast<uint64_t>(blob) + sizeof *blob);
        identmap_add_range(blob->cpuid_phys, blob->cpuid_phys + blob->cpuid_len);
    }
    cbit_verify(top_table);
}
