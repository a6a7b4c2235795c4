/*
 * Emulates the instructions that raise #VC and writes their results into the saved frame, which
 * the interrupted code resumes with. Stage 1 serves CPUID alone, from the CPUID table or else the
 * GHCB MSR. Stage 2 sets up the GHCB page on first use, clears its valid marks, decodes the
 * instruction and picks a handler by exit code. The handlers check that the decoded opcode fits
 * the exit code, and what they cannot handle ends the guest in vc_unhandled. The saved rip moves
 * on only after success.
 */
#include "vc_handler.h"

#include "early.h"
#include "ghcb_page.h"
#include "hw.h"
#include "memory_ops.h"
#include "sev.h"
#include "snp_cpuid.h"

namespace {

constexpr unsigned VC_WINDOW_BYTES = 15;
constexpr uint64_t CR4_OSXSAVE = 1u << 18;
constexpr uint32_t CPUID_EXT_MAX = 0x80000000;
constexpr uint32_t CPUID_MEM_ENCRYPT = 0x8000001F;
constexpr uint32_t MEM_ENCRYPT_SEV = 1u << 1;

[[noreturn]] OVLAN_EARLY void vc_unhandled()
{
    sev_terminate(TERM_SET_GENERAL, TERM_GENERAL_VC_UNHANDLED);
}

// The leaves an SEV guest's own start-up relies on must keep saying SEV.
OVLAN_EARLY bool sev_leaf_consistent(uint32_t function, uint32_t eax)
{
    // A highest extended leaf of 0x80000008 would fail here, because it would hide leaf 0x8000001F
    // and with it the SEV bit.
    if (function == CPUID_EXT_MAX)
        return eax >= CPUID_MEM_ENCRYPT;
    if (function == CPUID_MEM_ENCRYPT)
        return eax & MEM_ENCRYPT_SEV;
    return true;
}

// The byte count is checked first, so a one-byte opcode cannot match.
bool opcode_is(const decoded_insn& insn, uint8_t first, uint8_t second)
{
    return insn.opcode.nbytes >= 2 && insn.opcode.bytes[0] == first && insn.opcode.bytes[1] == second;
}

// Registers as CPUID and RDTSC write them: the low 32 bits, zero-extended.
uint64_t low32(uint64_t value)
{
    return value & 0xFFFFFFFF;
}

bool handle_cpuid(ghcb* page, vc_context* context)
{
    exception_frame* regs = context->regs;
    if (!opcode_is(context->insn, 0x0F, 0xA2))
        return false;
    cpuid_leaf leaf{static_cast<uint32_t>(regs->rax), static_cast<uint32_t>(regs->rcx), 0, 0, 0, 0};
    ghcb_cpuid_context fallback{page, context};
    // The callback gets the page and context through fallback, for the values the lookup has to
    // ask the hypervisor for.
    int result = snp_cpuid_lookup(ghcb_cpuid, &fallback, &leaf);
    if (result == 0) {
        regs->rax = leaf.eax;
        regs->rbx = leaf.ebx;
        regs->rcx = leaf.ecx;
        regs->rdx = leaf.edx;
        return true;
    }
    // Only a missing table leads on to the hypervisor; another failure of the lookup is final.
    if (result != SEV_ERR_NO_TABLE)
        return false;
    page->rax = regs->rax;
    page->rcx = regs->rcx;
    // Without a table the hypervisor is asked directly. As in ghcb_cpuid, XCR0 goes along, but
    // here a failure is returned to the caller.
    page->xcr0 = hw::read_cr4() & CR4_OSXSAVE ? hw::xgetbv(0) : 1;
    ghcb_mark_valid(page, GHCB_VALID_RAX);
    ghcb_mark_valid(page, GHCB_VALID_RCX);
    ghcb_mark_valid(page, GHCB_VALID_XCR0);
    if (ghcb_request(page, context, SVM_EXIT_CPUID, 0, 0) != GHCB_REQUEST_DONE)
        return false;
    if (!ghcb_is_valid(page, GHCB_VALID_RAX) || !ghcb_is_valid(page, GHCB_VALID_RBX) ||
        !ghcb_is_valid(page, GHCB_VALID_RCX) || !ghcb_is_valid(page, GHCB_VALID_RDX))
        return false;
    regs->rax = low32(page->rax);
    regs->rbx = low32(page->rbx);
    regs->rcx = low32(page->rcx);
    regs->rdx = low32(page->rdx);
    return true;
}

bool handle_rdtsc(ghcb* page, vc_context* context, uint64_t exit_code)
{
    bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
    const decoded_insn& insn = context->insn;
    // RDTSCP is 0F 01 F9, whose last byte the decoder stores as ModRM; RDTSC is 0F 31.
    if (rdtscp ? !(opcode_is(insn, 0x0F, 0x01) && insn.modrm.bytes[0] == 0xF9) : !opcode_is(insn, 0x0F, 0x31))
        return false;
    // With Secure TSC the hypervisor's clock is not to be trusted.
    if (guest_sev_status & SEV_STATUS_SECURE_TSC)
        return false;
    if (ghcb_request(page, context, exit_code, 0, 0) != GHCB_REQUEST_DONE)
        return false;
    // RCX is demanded only for RDTSCP, which also loads the processor's TSC_AUX value there.
    if (!ghcb_is_valid(page, GHCB_VALID_RAX) || !ghcb_is_valid(page, GHCB_VALID_RDX) ||
        (rdtscp && !ghcb_is_valid(page, GHCB_VALID_RCX)))
        return false;
    context->regs->rax = low32(page->rax);
    context->regs->rdx = low32(page->rdx);
    if (rdtscp)
        context->regs->rcx = low32(page->rcx);
    return true;
}

}  // namespace

OVLAN_EARLY void vc_handler_stage1(exception_frame* frame, uint64_t exit_code)
{
    auto* rip = reinterpret_cast<const uint8_t*>(frame->rip);
    // No decoder runs at this stage: the two bytes of CPUID, 0F A2, are compared directly, which
    // is also why rip moves by a fixed 2 at the end.
    if (exit_code != SVM_EXIT_CPUID || rip[0] != 0x0F || rip[1] != 0xA2)
        vc_unhandled();
    cpuid_leaf leaf{static_cast<uint32_t>(frame->rax), static_cast<uint32_t>(frame->rcx), 0, 0, 0, 0};
    int result = snp_cpuid_lookup(cpuid_msr_or_terminate, nullptr, &leaf);
    if (result == SEV_ERR_NO_TABLE)
        result = ghcb_msr_cpuid(&leaf);
    if (result != 0)
        vc_unhandled();
    frame->rax = leaf.eax;
    frame->rbx = leaf.ebx;
    frame->rcx = leaf.ecx;
    frame->rdx = leaf.edx;
    if (!sev_leaf_consistent(leaf.function, leaf.eax))
        vc_unhandled();
    frame->rip += 2;
}

int vc_decode(vc_context* context)
{
    // An x86 instruction is at most 15 bytes long. The copy takes all 15 whatever the real length,
    // so the bytes after a short instruction must be readable too.
    uint8_t window[VC_WINDOW_BYTES];
    OVLAN_LIBC(memcpy)(window, reinterpret_cast<const void*>(context->regs->rip), sizeof window);
    decoded_insn& insn = context->insn;
    OVLAN_LIBC(memset)(&insn, 0, sizeof insn);
    insn.window_start = window;
    insn.window_end = window + sizeof window;
    insn.next_byte = window;
    // The defaults of 64-bit code: 4-byte operands and 8-byte addresses, unless prefixes say
    // otherwise.
    insn.opnd_bytes = 4;
    insn.addr_bytes = 8;
    insn.x86_64 = 1;
    int result = insn_decode(&insn);
    // The window lives only as long as this call.
    insn.window_start = insn.window_end = insn.next_byte = nullptr;
    if (result != 0)
        return VC_DECODE_FAILED;
    // Each part must have been parsed, since the handlers read opcode, ModRM and immediate bytes,
    // and stage 2 adds the length to rip.
    bool complete = insn.opcode.got && insn.modrm.got && insn.sib.got && insn.displacement.got && insn.immediate1.got;
    return complete ? 0 : VC_DECODE_FAILED;
}

void vc_handler_stage2(exception_frame* frame, uint64_t exit_code)
{
    if (!active_ghcb && !ghcb_setup())
        vc_unhandled();
    ghcb* page = active_ghcb;
    // Valid marks left from an earlier exception would otherwise make old register values pass for
    // fresh answers.
    ghcb_invalidate(page);

    vc_context context;
    OVLAN_LIBC(memset)(&context, 0, sizeof context);
    context.regs = frame;
    if (exit_code >= SVM_EXIT_EXCEPTION_FIRST && exit_code <= SVM_EXIT_EXCEPTION_LAST)
        vc_unhandled();
    // Comes before the dispatch because the handlers compare the exit code with the decoded
    // opcode.
    if (vc_decode(&context) != 0)
        vc_unhandled();

    // Only port I/O may clear this, to run a repeated string instruction again for its remaining
    // elements.
    bool advance = true;
    bool handled;
    switch (exit_code) {
    case SVM_EXIT_CPUID:
        handled = handle_cpuid(page, &context);
        break;
    case SVM_EXIT_IOIO:
        handled = vc_handle_ioio(page, &context, &advance) == 0;
        break;
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP:
        handled = handle_rdtsc(page, &context, exit_code);
        break;
    default:
        handled = false;
        break;
    }
    if (!handled)
        vc_unhandled();
    if (advance)
        frame->rip += context.insn.length;
}
