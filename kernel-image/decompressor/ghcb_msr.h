#pragma once
// The GHCB MSR protocol: requests written to the GHCB MSR, VMGEXIT, and the
// hypervisor's answer read back from it. Bits 0-11 of each word are the code.
#include <stdint.h>

inline constexpr uint32_t MSR_GHCB = 0xC0010130;
inline constexpr uint32_t MSR_SEV_STATUS = 0xC0010131;
inline constexpr uint32_t MSR_SVSM_CAA = 0xC001F000;

inline constexpr uint64_t GHCB_MSR_CODE_MASK = 0xFFF;
inline constexpr uint64_t GHCB_MSR_SEV_INFO_RESP = 0x001;
inline constexpr uint64_t GHCB_MSR_SEV_INFO_REQ = 0x002;
inline constexpr uint64_t GHCB_MSR_CPUID_REQ = 0x004;
inline constexpr uint64_t GHCB_MSR_CPUID_RESP = 0x005;
inline constexpr uint64_t GHCB_MSR_REG_GPA_REQ = 0x012;
inline constexpr uint64_t GHCB_MSR_REG_GPA_RESP = 0x013;
inline constexpr uint64_t GHCB_MSR_PSC_REQ = 0x014;
inline constexpr uint64_t GHCB_MSR_PSC_RESP = 0x015;
inline constexpr uint64_t GHCB_MSR_SVSM_REQ = 0x016;
inline constexpr uint64_t GHCB_MSR_SVSM_RESP = 0x017;
inline constexpr uint64_t GHCB_MSR_HV_FT_REQ = 0x080;
inline constexpr uint64_t GHCB_MSR_HV_FT_RESP = 0x081;
inline constexpr uint64_t GHCB_MSR_TERM_REQ = 0x100;

// Page-state-change operations (bits 52-55 of the request).
inline constexpr uint64_t PSC_OP_PRIVATE = 1;
inline constexpr uint64_t PSC_OP_SHARED = 2;

// Hypervisor feature bits (response bits 12-63, shifted down).
inline constexpr uint64_t GHCB_HV_FT_SNP = 1u << 0;
inline constexpr uint64_t GHCB_HV_FT_SNP_MULTI_VMPL = 1u << 5;

// Termination reasons: set 0 is the GHCB protocol's general set, set 1
// this image's own.
enum : unsigned {
    TERM_SET_GENERAL = 0,
    TERM_GENERAL_VC_UNHANDLED = 0,
    TERM_GENERAL_PROTOCOL = 1,
    TERM_GENERAL_SNP_UNUSABLE = 2,

    TERM_SET_BOOT = 1,
    TERM_GHCB_REGISTER = 0,
    TERM_PAGE_STATE_CHANGE = 1,
    TERM_PVALIDATE = 2,
    TERM_VMPL_UNSUPPORTED = 3,
    TERM_CPUID_TABLE = 4,
    TERM_CPUID_REQUEST = 5,
    TERM_SECRETS_PAGE = 6,
    TERM_NO_SVSM = 7,
    TERM_SVSM_VMPL0 = 8,
    TERM_SVSM_CAA = 9,
};

// Error results of this system's SEV routines.
inline constexpr int SEV_ERR_RESPONSE = -5;   // a response with the wrong code
inline constexpr int SEV_ERR_BUSY = -11;      // the SVSM asks to be called again
inline constexpr int SEV_ERR_INVALID = -22;
inline constexpr int SEV_ERR_NO_TABLE = -95;  // no SEV-SNP CPUID table

// One CPUID question and its answer.
struct cpuid_leaf {
    uint32_t function, index;
    uint32_t eax, ebx, ecx, edx;
};

// Whether the CPUID function has sub-leaves, so that its index matters.
bool cpuid_function_has_subleaves(uint32_t function);

// Writes request, VMGEXIT, returns the answer; the MSR is left as the
// hypervisor wrote it.
uint64_t ghcb_msr_call(uint64_t request);
// The same, with the MSR's earlier value put back afterwards (for requests
// that may run while a GHCB page is registered).
uint64_t ghcb_msr_call_restoring(uint64_t request);

// Ends the guest with a termination request; halts should the hypervisor
// ever return.
[[noreturn]] void sev_terminate(unsigned set, unsigned reason);

// CPUID through the MSR protocol: 0, -22 (a function with sub-leaves and a
// non-zero index) or -5 (a response with a wrong code).
int ghcb_msr_cpuid(cpuid_leaf* leaf);
// ghcb_msr_cpuid, any failure ending the guest (1, 5).
void cpuid_msr_or_terminate(void* context, cpuid_leaf* leaf);

// Settles ghcb_version with the hypervisor; false when no version fits.
bool ghcb_protocol_negotiate();
// Registers the GHCB page at that physical address; a wrong answer ends the
// guest (1, 0).
void ghcb_register(uint64_t address);
