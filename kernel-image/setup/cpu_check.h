#pragma once
// Can this processor run the kernel: long mode and the features the kernel
// requires, after the vendor fix-ups that switch on what some leave off.
#include <stdint.h>

inline constexpr unsigned SETUP_CPU_WORDS = 22;
inline constexpr int SETUP_CPU_LEVEL_REQUIRED = 64;

struct setup_cpu_state {
    int level;   // 4 until read, then the family, 64 with long mode
    int family;
    int model;
    uint32_t features[SETUP_CPU_WORDS];
    uint32_t vendor[3];  // CPUID leaf 0 EBX, EDX, ECX
    bool loaded;
    uint32_t missing[SETUP_CPU_WORDS];
};
extern setup_cpu_state setup_cpu;

// Word 0: leaf 1 EDX, 1: leaf 0x80000001 EDX, 4: leaf 1 ECX, 6: leaf 0x80000001 ECX, 16: leaf 7.0 ECX.
// Only the first words require bits; the others are 0.
inline constexpr unsigned SETUP_CPU_REQUIRED_WORDS = 2;
extern const uint32_t setup_cpu_required[SETUP_CPU_REQUIRED_WORDS];

// Fills setup_cpu from the processor; a second call does nothing.
void cpu_read_features();
// Level, required level and the missing words (none when nothing is missing).
void cpu_probe_levels(int* level, int* required, const uint32_t** missing);
// 0 when the processor is fit, -1 after printing why not.
int cpu_check_or_report();
