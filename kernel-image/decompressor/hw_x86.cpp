#include "hw.h"

namespace hw {

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf)
{
    CpuidResult r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

uint64_t read_cr0()
{
    uint64_t v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

void write_cr0(uint64_t value)
{
    asm volatile("mov %0, %%cr0" : : "r"(value) : "memory");
}

void fpu_probe(uint16_t* status_word, uint16_t* control_word)
{
    uint16_t sw = 0xFFFF, cw = 0xFFFF;
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(sw), "+m"(cw));
    *status_word = sw;
    *control_word = cw;
}

void halt_forever()
{
    for (;;)
        asm volatile("hlt");
}

void kernel_jump(uint64_t entry, void* boot_params)
{
    asm volatile("jmp *%0" : : "r"(entry), "S"(boot_params) : "memory");
    __builtin_unreachable();
}

}  // namespace hw
