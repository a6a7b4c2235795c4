#pragma once
// #VC, the exception an SEV-ES guest takes in place of leaving to the
// hypervisor: the stage-1 handler (CPUID only, no GHCB page, from the 64-bit
// entry on) and the stage-2 handler (CPUID, port I/O, RDTSC and RDTSCP
// through the GHCB page, from the relocated entry on). Both are called by
// the boot interrupt table's entry stubs with the saved-register frame, and
// return after adjusting it.
#include <stdint.h>

#include "ghcb_layout.h"
#include "ghcb_msr.h"
#include "idt.h"
#include "insn_decoder.h"

struct vc_context {
    exception_frame* regs;
    decoded_insn insn;
    // Set when the hypervisor reports an exception for the instruction.
    uint64_t fault_vector;
    uint64_t fault_error_code;
    uint64_t reserved;
};

// ghcb_request results.
inline constexpr int GHCB_REQUEST_DONE = 0;
inline constexpr int GHCB_REQUEST_HV_ERROR = 2;
inline constexpr int GHCB_REQUEST_EXCEPTION = 4;
// vc_decode's failure.
inline constexpr int VC_DECODE_FAILED = 3;

extern "C" {
// Before the image moves: early code (early.h).
void vc_handler_stage1(exception_frame* frame, uint64_t exit_code);
void vc_handler_stage2(exception_frame* frame, uint64_t exit_code);
}

// One request through the GHCB page: 0 done, 2 a hypervisor error, 4 the
// hypervisor reports an exception (vector and error code in the context).
int ghcb_request(ghcb* page, vc_context* context, uint64_t exit_code, uint64_t exit_info_1, uint64_t exit_info_2);

// The stage-2 fallback of the CPUID table lookup.
struct ghcb_cpuid_context {
    ghcb* page;
    vc_context* context;
};
void ghcb_cpuid(void* context, cpuid_leaf* leaf);

// Decodes the instruction at the saved rip: 0, or 3 when it cannot be decoded.
int vc_decode(vc_context* context);

// Port I/O (IN, OUT, INS, OUTS and their repeated forms): 0 when handled;
// *advance tells whether the instruction is done.
int vc_handle_ioio(ghcb* page, vc_context* context, bool* advance);
