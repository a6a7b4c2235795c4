/*
 * Exchanges single 64-bit words with the hypervisor through the GHCB MSR, without needing a shared
 * page. ghcb_msr_call is the common step under the CPUID, version and registration requests, whose
 * callers check the response code before using the payload. Failures are either returned or end
 * the guest through sev_terminate.
 */
#include "ghcb_msr.h"

#include "early.h"
#include "ghcb_page.h"
#include "hw.h"

namespace {

constexpr uint64_t CPUID_REQ_REGISTER_SHIFT = 30;
constexpr uint64_t MSR_HIGH_SHIFT = 32;
constexpr uint16_t GHCB_VERSION_MAX = 2;

}  // namespace

OVLAN_EARLY bool cpuid_function_has_subleaves(uint32_t function)
{
    switch (function) {
    case 0x4: case 0x7: case 0xB: case 0xD: case 0xF: case 0x10: case 0x12: case 0x14:
    case 0x17: case 0x18: case 0x1D: case 0x1E: case 0x1F: case 0x24: case 0x8000001D:
        return true;
    default:
        return false;
    }
}

OVLAN_EARLY uint64_t ghcb_msr_call(uint64_t request)
{
    hw::wrmsr(MSR_GHCB, request);
    hw::vmgexit();
    return hw::rdmsr(MSR_GHCB);
}

uint64_t ghcb_msr_call_restoring(uint64_t request)
{
    // ghcb_msr_call leaves the response in the MSR, which would otherwise replace the registered
    // page's address.
    uint64_t kept = hw::rdmsr(MSR_GHCB);
    uint64_t response = ghcb_msr_call(request);
    hw::wrmsr(MSR_GHCB, kept);
    return response;
}

OVLAN_EARLY void sev_terminate(unsigned set, unsigned reason)
{
    // Set 1 with reason 5 gives 0x100 | 0x1000 | 0x50000 = 0x51100.
    uint64_t request = GHCB_MSR_TERM_REQ | static_cast<uint64_t>(set & 0xF) << 12 |
                       static_cast<uint64_t>(reason & 0xFF) << 16;
    hw::wrmsr(MSR_GHCB, request);
    hw::vmgexit();
    hw::halt_forever();
}

OVLAN_EARLY int ghcb_msr_cpuid(cpuid_leaf* leaf)
{
    // The request word has no field for the index, so a non-zero one could not be passed on.
    if (cpuid_function_has_subleaves(leaf->function) && leaf->index != 0)
        return SEV_ERR_INVALID;
    uint32_t* out[4] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
    // Each exit returns one register in the response's upper half. EBX of function 1 is asked for
    // with 0x140000004. A failure midway leaves the registers already read filled in.
    for (uint64_t reg = 0; reg < 4; reg++) {
        uint64_t response = ghcb_msr_call(GHCB_MSR_CPUID_REQ | reg << CPUID_REQ_REGISTER_SHIFT |
                                          static_cast<uint64_t>(leaf->function) << MSR_HIGH_SHIFT);
        if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_CPUID_RESP)
            return SEV_ERR_RESPONSE;
        *out[reg] = static_cast<uint32_t>(response >> MSR_HIGH_SHIFT);
    }
    return 0;
}

OVLAN_EARLY void cpuid_msr_or_terminate(void* context, cpuid_leaf* leaf)
{
    (void)context;
    if (ghcb_msr_cpuid(leaf) != 0)
        sev_terminate(TERM_SET_BOOT, TERM_CPUID_REQUEST);
}

OVLAN_EARLY bool ghcb_protocol_negotiate()
{
    uint64_t response = ghcb_msr_call(GHCB_MSR_SEV_INFO_REQ);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_SEV_INFO_RESP)
        return false;
    uint16_t lowest = static_cast<uint16_t>(response >> 32);
    uint16_t highest = static_cast<uint16_t>(response >> 48);
    // The hypervisor's range must overlap what this code speaks: 1 to 3 settles on 2, while 3 to 4
    // is refused.
    if (highest == 0 || lowest > GHCB_VERSION_MAX)
        return false;
    ghcb_version = highest < GHCB_VERSION_MAX ? highest : GHCB_VERSION_MAX;
    return true;
}

void ghcb_register(uint64_t address)
{
    uint64_t response = ghcb_msr_call((address & ~uint64_t{0xFFF}) | GHCB_MSR_REG_GPA_REQ);
    // The answer must repeat the page number that was sent; a different one means the hypervisor
    // did not accept this page.
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_REG_GPA_RESP || response >> 12 != address >> 12)
        sev_terminate(TERM_SET_BOOT, TERM_GHCB_REGISTER);
}
