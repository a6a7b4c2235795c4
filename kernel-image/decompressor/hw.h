#pragma once
// Every instruction that touches the processor's own state goes through here.
// The kernel image links hw_x86.cpp; host tests link a scripted fake.
#include <stdint.h>

namespace hw {

struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};

// A descriptor-table register's contents.
struct [[gnu::packed]] DescriptorTable {
    uint16_t limit;
    uint64_t base;
};

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t read_cr0();
void write_cr0(uint64_t value);
uint64_t read_cr2();
uint64_t read_cr3();
void write_cr3(uint64_t value);
uint64_t read_cr4();
void write_cr4(uint64_t value);
uint64_t xgetbv(uint32_t index);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
// The flags register as it was, interrupts disabled from here on.
uint64_t interrupts_save_disable();
// Enables interrupts again when the saved flags had them enabled.
void interrupts_restore(uint64_t flags);
// FNINIT, then FNSTSW and FNSTCW into words preset to 0xFFFF.
void fpu_probe(uint16_t* status_word, uint16_t* control_word);
// One RDRAND attempt: false when the processor had no value ready.
bool rdrand64(uint64_t* value);
uint64_t rdtsc();
uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);
void outw(uint16_t port, uint16_t value);
// The spin-wait hint.
void pause();
void interrupts_disable();
void load_idt(const DescriptorTable& table);
void load_gdt(const DescriptorTable& table);
DescriptorTable store_gdt();
// Memory fence, then every cache line of the 4 KiB page at address flushed.
void cache_flush_page(uint64_t address);
// The byte at a physical address in the first MiB (BIOS data area, extended
// BIOS data area, BIOS area, the low trampoline): identity-mapped in the image.
uint8_t* low_memory(uint64_t address);
// Near call of the paging toggle copy at code with the new top-level table.
void paging_toggle_call(uint64_t code, uint64_t top_table);
[[noreturn]] void halt_forever();
// Halts with the stack pointer at 0 - 4096, so that anything that still
// interrupts the processor cannot run on memory that may not be trusted.
[[noreturn]] void halt_forever_stackless();

// AMD SEV-ES and SEV-SNP guests.
// VMGEXIT: the hypervisor reads the GHCB MSR and answers through it.
void vmgexit();
// The registers an SVSM call carries, loaded before VMGEXIT and stored after.
struct SvsmRegisters {
    uint64_t rax, rcx, rdx, r8, r9;
};
void vmgexit_svsm(SvsmRegisters* registers);
struct PvalidateResult {
    uint32_t rc;     // 0 done; else the instruction's failure code
    bool no_change;  // the carry flag: the page already had that state
};
// PVALIDATE of the 4 KiB page at a virtual address: validate or rescind.
PvalidateResult pvalidate(uint64_t address, bool validate);
// RMPADJUST of the 4 KiB page at a virtual address; 0 on success.
uint32_t rmpadjust(uint64_t address, uint64_t attributes);
// Enters the kernel proper at entry with the boot-parameter block in RSI.
[[noreturn]] void kernel_jump(uint64_t entry, void* boot_params);

}  // namespace hw
