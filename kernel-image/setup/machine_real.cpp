// The real instructions behind machine.h and port_io.h, for the 16-bit build.
// Far memory goes through FS; the program's own objects are DS offsets.
#include "machine.h"

#include "port_io.h"

extern "C" {
// Linker script: the zero-initialised data.
extern uint32_t setup_zero_start[];
extern uint32_t setup_zero_end[];
[[noreturn]] void setup_pm_jump(uint32_t target, uint32_t boot_params_linear);
void setup_realmode_hook_call(uint32_t hook);
}

namespace rm {

namespace {

// FS is not restored afterwards: fs_segment(), and so the FS that regs_init gives a BIOS call, is
// the last segment accessed here.
void set_fs(uint16_t seg)
{
    asm volatile("movw %0, %%fs" : : "rm"(seg));
}

}  // namespace

uint8_t far_read8(uint16_t seg, uint16_t off)
{
    uint8_t v;
    set_fs(seg);
    // The address register is 32 bits wide, so the offset is zero-extended; stray upper bits would
    // pass the 64 KiB segment limit.
    asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(uint32_t{off}) : "memory");
    return v;
}

uint16_t far_read16(uint16_t seg, uint16_t off)
{
    uint16_t v;
    set_fs(seg);
    asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(uint32_t{off}) : "memory");
    return v;
}

uint32_t far_read32(uint16_t seg, uint16_t off)
{
    uint32_t v;
    set_fs(seg);
    asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(uint32_t{off}) : "memory");
    return v;
}

void far_write16(uint16_t seg, uint16_t off, uint16_t value)
{
    set_fs(seg);
    asm volatile("movw %0, %%fs:(%1)" : : "r"(value), "r"(uint32_t{off}) : "memory");
}

void far_write32(uint16_t seg, uint16_t off, uint32_t value)
{
    set_fs(seg);
    asm volatile("movl %0, %%fs:(%1)" : : "r"(value), "r"(uint32_t{off}) : "memory");
}

uint16_t data_segment()
{
    uint16_t seg;
    // Not volatile, unlike the FS and GS reads: the compiler may reuse an earlier result, which
    // holds as long as DS does not change.
    asm("movw %%ds, %0" : "=rm"(seg));
    return seg;
}

uint16_t fs_segment()
{
    uint16_t seg;
    asm volatile("movw %%fs, %0" : "=rm"(seg));
    return seg;
}

uint16_t gs_segment()
{
    uint16_t seg;
    asm volatile("movw %%gs, %0" : "=rm"(seg));
    return seg;
}

uint16_t offset_of(const void* object)
{
    // Pointers to the program's own objects are already DS offsets, so the cut to 16 bits loses
    // nothing.
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object));
}

void* at_offset(uint16_t offset)
{
    return reinterpret_cast<void*>(uintptr_t{offset});
}

uint16_t stack_pointer()
{
    uint16_t sp;
    asm volatile("movw %%sp, %0" : "=rm"(sp));
    return sp;
}

void clear_zero_data()
{
    // Stores whole 32-bit words, so both linker bounds have to be 4-byte aligned.
    for (volatile uint32_t* p = setup_zero_start; p < setup_zero_end; p++)
        *p = 0;
}

bool cpuid_available()
{
    uint32_t before, after;
    // Flips bit 21, reads the flags back and then restores the original ones. Where the bit cannot
    // change, both values agree and the XOR below is 0.
    asm volatile(
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "pushl %0\n\t"
        "popfl"
        : "=&r"(before), "=&r"(after));
    return ((before ^ after) & 0x200000) != 0;
}

cpuid_result cpuid(uint32_t leaf, uint32_t subleaf)
{
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

uint32_t read_cr0()
{
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void write_cr0(uint32_t value)
{
    asm volatile("movl %0, %%cr0" : : "r"(value));
}

void fpu_probe(uint16_t* status_word, uint16_t* control_word)
{
    // The operands are read-write because the caller's presets must be in memory beforehand:
    // without an FPU nothing overwrites them.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status_word), "+m"(*control_word));
}

uint64_t rdmsr(uint32_t msr)
{
    uint32_t lo, hi;
    // The value comes back in EDX:EAX. A register the processor does not have raises a general
    // protection fault, so callers must know the processor first.
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return uint64_t{hi} << 32 | lo;
}

void wrmsr(uint32_t msr, uint64_t value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32)));
}

void cpu_pause()
{
    // This encodes PAUSE, which older processors run as a plain NOP.
    asm volatile("rep; nop");
}

void interrupts_off()
{
    asm volatile("cli");
}

void halt_forever()
{
    // HLT ends when an interrupt arrives, so it has to be repeated.
    for (;;)
        asm volatile("hlt");
}

void call_realmode_hook(uint32_t hook)
{
    setup_realmode_hook_call(hook);
}

void load_descriptor_tables(uint16_t gdt_limit, uint32_t gdt_linear)
{
    // LIDT and LGDT take a 6-byte operand with the base right after the limit; unpacked, the base
    // would sit at offset 4. The processor copies the values, so locals are enough. With an IDT
    // limit of 0 no interrupt can be delivered, so interrupts must be off by now.
    struct __attribute__((packed)) {
        uint16_t limit;
        uint32_t base;
    } gdt = {gdt_limit, gdt_linear}, idt = {0, 0};
    asm volatile("lidtl %0\n\tlgdtl %1" : : "m"(idt), "m"(gdt));
}

void pm_jump(uint32_t target, uint32_t boot_params_linear)
{
    setup_pm_jump(target, boot_params_linear);
}

}  // namespace rm

uint8_t plain_in8(uint16_t port)
{
    uint8_t v;
    // "Nd" lets a constant port below 256 be an immediate; otherwise the port goes in DX.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void plain_out8(uint8_t value, uint16_t port)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void plain_out16(uint16_t value, uint16_t port)
{
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}
