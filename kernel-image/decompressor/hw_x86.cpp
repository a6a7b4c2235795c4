/*
 * Wraps single x86 instructions in inline assembly, so that callers reach processor state through
 * ordinary functions. Register pairs are joined to or split from 64-bit values here, and results
 * the processor leaves in the carry flag come back as bool. Memory clobbers keep the compiler from
 * moving memory accesses across instructions that change mappings, interrupts or page state.
 */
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

OVLAN_EARLY uint64_t xgetbv(uint32_t index)
{
    uint32_t low, high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined: high 1 and low 2
    // give 0x100000002.
    return static_cast<uint64_t>(high) << 32 | low;
}

OVLAN_EARLY uint64_t rdmsr(uint32_t msr)
{
    uint32_t low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    return static_cast<uint64_t>(high) << 32 | low;
}

OVLAN_EARLY void wrmsr(uint32_t msr, uint64_t value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
                 : "memory");
}

OVLAN_EARLY uint64_t interrupts_save_disable()
{
    uint64_t flags;
    // The flags are pushed before CLI, so the saved copy still tells whether interrupts were
    // enabled.
    asm volatile("pushfq\n\tpopq %0\n\tcli" : "=r"(flags) : : "memory");
    return flags;
}

OVLAN_EARLY void interrupts_restore(uint64_t flags)
{
    // Bit 9 is the interrupt flag. When it was clear nothing happens, so the inner of two nested
    // pairs does not enable interrupts early.
    if (flags & (1u << 9))
        asm volatile("sti" : : : "memory");
}

OVLAN_EARLY void fpu_probe(uint16_t* status_word, uint16_t* control_word)
{
    uint16_t sw = 0xFFFF, cw = 0xFFFF;
    // The words are in-out operands, which forces the 0xFFFF presets into memory first; they
    // remain there if nothing is stored.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(sw), "+m"(cw));
    *status_word = sw;
    *control_word = cw;
}

OVLAN_EARLY bool rdrand64(uint64_t* value)
{
    bool ok;
    // The carry flag tells success. The output register is written on failure too, so the value
    // counts only when the result is true.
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
    // The fence completes earlier stores before their lines are flushed. Steps of 64 bytes make 64
    // flushes, so address must be the start of the page.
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
    // An NMI, for one, ends HLT, hence the loop.
    for (;;)
        asm volatile("hlt");
}

OVLAN_EARLY void halt_forever_stackless()
{
    // The halt loop is part of the same statement, so no compiled code can use the stack once RSP
    // has changed.
    asm volatile("movq $-4096, %%rsp\n1:\thlt\n\tjmp 1b" : : : "memory");
    __builtin_unreachable();
}

// The SEV instructions as bytes: the assembler need not know them.
OVLAN_EARLY void vmgexit()
{
    // The clobber makes the compiler finish its stores to the GHCB before the exit and read the
    // answers afresh after it.
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" : : : "memory");
}

OVLAN_EARLY void vmgexit_svsm(SvsmRegisters* r)
{
    // R8 and R9 have no constraint letters, so register variables pin them. No call may come
    // between these lines and the instruction, as it could overwrite both.
    register uint64_t r8 asm("r8") = r->r8;
    register uint64_t r9 asm("r9") = r->r9;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9"
                 : "+a"(r->rax), "+c"(r->rcx), "+d"(r->rdx), "+r"(r8), "+r"(r9)
                 :
                 : "memory");
    r->r8 = r8;
    r->r9 = r9;
}

OVLAN_EARLY PvalidateResult pvalidate(uint64_t address, bool validate)
{
    // RAX takes the address in and brings the failure code out. The carry flag is separate: a code
    // of 0 can come with no_change set, so callers have two results to look at.
    uint64_t rax = address;
    bool no_change;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "+a"(rax), "=@ccc"(no_change)
                 : "c"(0), "d"(validate ? 1 : 0)
                 : "memory");
    return {static_cast<uint32_t>(rax), no_change};
}

OVLAN_EARLY uint32_t rmpadjust(uint64_t address, uint64_t attributes)
{
    uint64_t rax = address;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe" : "+a"(rax) : "c"(0), "d"(attributes) : "memory");
    return static_cast<uint32_t>(rax);
}

OVLAN_EARLY void kernel_jump(uint64_t entry, void* boot_params)
{
    // A jump pushes no return address, as the kernel never comes back here.
    asm volatile("jmp *%0" : : "r"(entry), "S"(boot_params) : "memory");
    __builtin_unreachable();
}

}  // namespace hw
