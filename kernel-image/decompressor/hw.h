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
// One RDRAND attempt: false when the processor had no value ready.
bool rdrand64(uint64_t* value);
uint64_t rdtsc();
uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);
[[noreturn]] void halt_forever();
// Enters the kernel proper at entry with the boot-parameter block in RSI.
[[noreturn]] void kernel_jump(uint64_t entry, void* boot_params);

}  // namespace hw
