#pragma once
// CPUID in an SEV-SNP guest: answers from the firmware's CPUID table (the
// image's copy of it), corrected where the table cannot know the answer.
#include <stddef.h>
#include <stdint.h>

#include "ghcb_msr.h"

inline constexpr uint32_t SNP_CPUID_ENTRIES_MAX = 64;

struct snp_cpuid_entry {
    uint32_t function;
    uint32_t index;
    uint64_t xcr0_in;
    uint64_t xss_in;
    uint32_t eax, ebx, ecx, edx;
    uint64_t reserved;
};
static_assert(sizeof(snp_cpuid_entry) == 48);

struct snp_cpuid_info {
    uint32_t count;
    uint32_t reserved_0;
    uint64_t reserved_1;
    snp_cpuid_entry entries[SNP_CPUID_ENTRIES_MAX];
};
static_assert(offsetof(snp_cpuid_info, entries) == 16);
static_assert(sizeof(snp_cpuid_info) == 3088);

// The copy; count 0 until sev_enable_guest fills it.
extern snp_cpuid_info snp_cpuid_table;
// The eax of the table's entries for functions 0, 0x40000000 and 0x80000000.
extern uint32_t cpuid_std_max, cpuid_hyp_max, cpuid_ext_max;

// Copies a firmware table whose count has been checked, and takes the range
// maxima from it.
void snp_cpuid_table_install(const snp_cpuid_info* table);

// A real CPUID request to the hypervisor on the leaf; ends the guest when the
// hypervisor does not answer.
using cpuid_fallback = void (*)(void* context, cpuid_leaf* leaf);

// The leaf from the table: 0, -95 (no table) or -22 (an XSAVE description
// that does not add up).
int snp_cpuid_lookup(cpuid_fallback fallback, void* context, cpuid_leaf* leaf);
