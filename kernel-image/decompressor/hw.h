#pragma once
// Every instruction that touches the processor's own state goes through here.
// The kernel image links hw_x86.cpp; host tests link a scripted fake.
#include <stdint.h>

namespace hw {

struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t read_cr0();
void write_cr0(uint64_t value);
// FNINIT, then FNSTSW and FNSTCW into words preset to 0xFFFF.
void fpu_probe(uint16_t* status_word, uint16_t* control_word);
[[noreturn]] void halt_forever();
// Enters the kernel proper at entry with the boot-parameter block in RSI.
[[noreturn]] void kernel_jump(uint64_t entry, void* boot_params);

}  // namespace hw
