#pragma once
// Calls into the Secure VM Service Module through the GHCB MSR protocol: the
// guest below VMPL0 asks the SVSM to validate its pages.
#include <stddef.h>
#include <stdint.h>

// The core protocol's PVALIDATE request inside the calling area.
struct svsm_pvalidate_request {
    uint16_t entries;
    uint16_t next;
    uint32_t reserved;
    // Bits 0-1 page size (0 = 4 KiB), bit 2 validate (else rescind), bit 3
    // ignore "no change", bits 12-63 the frame number.
    uint64_t entry[(4096 - 16) / 8];
};

struct svsm_calling_area {
    uint8_t call_pending;
    uint8_t reserved[7];
    svsm_pvalidate_request pvalidate;
};
static_assert(offsetof(svsm_calling_area, pvalidate) == 8);
static_assert(offsetof(svsm_calling_area, pvalidate.entry) == 0x10);
static_assert(sizeof(svsm_calling_area) == 4096);

inline constexpr uint64_t SVSM_CORE_PVALIDATE = 1;  // protocol 0, call 1
inline constexpr uint64_t SVSM_PVALIDATE_VALIDATE = 1u << 2;
inline constexpr uint64_t SVSM_ERR_INCOMPLETE = 0x80000000;
inline constexpr uint64_t SVSM_ERR_BUSY = 0x80000007;

struct svsm_call_record {
    svsm_calling_area* caa;
    uint64_t rax, rcx, rdx, r8, r9;
    uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;
};

// 0, -11 (busy or incomplete: call again) or -22.
int svsm_call_msr(svsm_call_record* call);
