/*
 * Passes one call to the SVSM: registers go in from the record, results come back into it, and the
 * GHCB MSR gets its earlier value again before the outcome is judged.
 */
#include "svsm_call.h"

#include "ghcb_msr.h"
#include "hw.h"

int svsm_call_msr(svsm_call_record* call)
{
    uint64_t kept = hw::rdmsr(MSR_GHCB);
    hw::wrmsr(MSR_GHCB, GHCB_MSR_SVSM_REQ);
    hw::SvsmRegisters regs{call->rax, call->rcx, call->rdx, call->r8, call->r9};
    // Must be set before the exit, since the byte is what announces the call.
    __atomic_store_n(&call->caa->call_pending, 1, __ATOMIC_SEQ_CST);
    hw::vmgexit_svsm(&regs);
    // The SVSM clears the byte when it has taken the call.
    uint8_t pending = __atomic_exchange_n(&call->caa->call_pending, 0, __ATOMIC_SEQ_CST);
    call->rax_out = regs.rax;
    call->rcx_out = regs.rcx;
    call->rdx_out = regs.rdx;
    call->r8_out = regs.r8;
    call->r9_out = regs.r9;
    uint64_t response = hw::rdmsr(MSR_GHCB);
    hw::wrmsr(MSR_GHCB, kept);

    // These show that the call itself failed, so they outrank the result in RAX.
    if (pending || (response & GHCB_MSR_CODE_MASK) != GHCB_MSR_SVSM_RESP || response >> 32)
        return SEV_ERR_INVALID;
    if (regs.rax == SVSM_ERR_INCOMPLETE || regs.rax == SVSM_ERR_BUSY)
        return SEV_ERR_BUSY;
    return regs.rax ? SEV_ERR_INVALID : 0;
}
