#include "hw.h"

#include "early.h"

// The boot entries use these before the image moves, so all of them are early
// code (early.h); none keeps state.
namespace hw {

OVLAN_EARLY CpuidResult cpuid(uint32_t leaf, uint32_t subleaf)
{
    CpuidResult r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

OVLAN_EARLY uint64_t read_cr0()
{
    uint64_t v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

OVLAN_EARLY void write_cr0(uint64_t value)
{
    asm volatile("mov %0, %%cr0" : : "r"(value) : "memory");
}

OVLAN_EARLY uint64_t read_cr2()
{
    uint64_t v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}

OVLAN_EARLY uint64_t read_cr3()
{
    uint64_t v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

OVLAN_EARLY void write_cr3(uint64_t value)
{
    asm volatile("mov %0, %%cr3" : : "r"(value) : "memory");
}

OVLAN_EARLY uint64_t read_cr4()
{
    uint64_t v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

OVLAN_EARLY void write_cr4(uint64_t value)
{
    asm volatile("mov %0, %%cr4" : : "r"(value) : "memory");
}

OVLAN_EARLY void fpu_probe(uint16_t* status_word, uint16_t* control_word)
{
    uint16_t sw = 0xFFFF, cw = 0xFFFF;
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(sw), "+m"(cw));
    *status_word = sw;
    *control_word = cw;
}

OVLAN_EARLY bool rdrand64(uint64_t* value)
{
    bool ok;
    asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}

OVLAN_EARLY uint64_t rdtsc()
{
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return static_cast<uint64_t>(high) << 32 | low;
}

OVLAN_EARLY uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

OVLAN_EARLY void outb(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

OVLAN_EARLY void outw(uint16_t port, uint16_t value)
{
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

OVLAN_EARLY void pause()
{
    asm volatile("pause");
}

OVLAN_EARLY void interrupts_disable()
{
    asm volatile("cli" : : : "memory");
}

OVLAN_EARLY void load_idt(const DescriptorTable& table)
{
    asm volatile("lidt %0" : : "m"(table) : "memory");
}

OVLAN_EARLY void load_gdt(const DescriptorTable& table)
{
    asm volatile("lgdt %0" : : "m"(table) : "memory");
}

OVLAN_EARLY DescriptorTable store_gdt()
{
    DescriptorTable table;
    asm volatile("sgdt %0" : "=m"(table));
    return table;
}

OVLAN_EARLY void cache_flush_page(uint64_t address)
{
    asm volatile("mfence" : : : "memory");
    for (uint64_t line = 0; line < 4096; line += 64)
        asm volatile("clflush (%0)" : : "r"(address + line) : "memory");
}

OVLAN_EARLY uint8_t* low_memory(uint64_t address)
{
    return reinterpret_cast<uint8_t*>(address);
}

OVLAN_EARLY void paging_toggle_call(uint64_t code, uint64_t top_table)
{
    // The toggle keeps the callee-saved registers and the stack pointer; it
    // uses eax, ecx and edx in its 32-bit part.
    asm volatile("call *%1"
                 : "+D"(top_table)
                 : "r"(code)
                 : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

OVLAN_EARLY void halt_forever()
{
    for (;;)
        asm volatile("hlt");
}

OVLAN_EARLY void kernel_jump(uint64_t entry, void* boot_params)
{
    asm volatile("jmp *%0" : : "r"(entry), "S"(boot_params) : "memory");
    __builtin_unreachable();
}

}  // namespace hw
