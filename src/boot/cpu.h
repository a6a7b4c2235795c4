#pragma once
// The processor instructions the stub executes to learn what kind of machine it runs on.
// The boot image links cpu-x86.cpp; host tests link a scripted fake.

#include <stdint.h>

namespace cpu {

struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t rdmsr(uint32_t msr);

}  // namespace cpu
