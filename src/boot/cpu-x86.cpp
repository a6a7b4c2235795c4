/*
 * Runs CPUID and RDMSR through inline assembly; RDMSR's halves in EDX and EAX are joined into one
 * 64-bit value.
 */
#include "boot/cpu.h"

namespace cpu {

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf)
{
    CpuidResult r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

uint64_t rdmsr(uint32_t msr)
{
    uint32_t low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    return static_cast<uint64_t>(high) << 32 | low;
}

}  // namespace cpu
