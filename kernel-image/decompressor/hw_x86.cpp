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

bool rdrand64(uint64_t* value)
{
    bool ok;
    asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}

uint64_t rdtsc()
{
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return static_cast<uint64_t>(high) << 32 | low;
}

uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void outb(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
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
