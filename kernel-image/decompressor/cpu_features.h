#pragma once
// Processor identification and feature bits, read from CPUID once.
#include <stdint.h>

inline constexpr unsigned CPU_FEATURE_WORDS = 17;
inline constexpr unsigned X86_FEATURE_FPU = 0;
inline constexpr unsigned X86_FEATURE_TSC = 4;
inline constexpr unsigned X86_FEATURE_RDRAND = 4 * 32 + 30;

struct cpu_features_record {
    int32_t level;
    int32_t family;
    int32_t model;
    // Word 0: leaf 1 EDX, 1: leaf 0x80000001 EDX, 4: leaf 1 ECX,
    // 6: leaf 0x80000001 ECX, 16: leaf 7 subleaf 0 ECX.
    uint32_t flags[CPU_FEATURE_WORDS];
};

extern cpu_features_record cpu_features;
extern char cpu_vendor[12];
extern bool cpu_features_loaded;

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
void cpu_features_load();
void cpu_features_ensure();
bool cpu_has_feature(unsigned bit);
