#pragma once
// Everything the real-mode setup program touches outside its own variables:
// memory in other segments, its segment registers and stack, the processor
// and the switch to protected mode (the BIOS call is in bios_regs.h). The
// setup program links machine_real.cpp and entry.S; host tests link a fake.
#include <stdint.h>

namespace rm {

// Memory at segment:offset (linear address segment * 16 + offset).
uint8_t far_read8(uint16_t seg, uint16_t off);
uint16_t far_read16(uint16_t seg, uint16_t off);
uint32_t far_read32(uint16_t seg, uint16_t off);
void far_write16(uint16_t seg, uint16_t off, uint16_t value);
void far_write32(uint16_t seg, uint16_t off, uint32_t value);

// The setup segment: DS = ES = SS = CS once the entry has settled them.
// Every variable of the program lies in it; offset_of gives an object's
// offset there (what ES:DI and friends take), at_offset the other way.
uint16_t data_segment();
uint16_t fs_segment();
uint16_t gs_segment();
uint16_t offset_of(const void* object);
void* at_offset(uint16_t offset);
uint16_t stack_pointer();

// Zero-initialised data of the program (0x4680 up to setup_end), cleared
// 4 bytes at a time.
void clear_zero_data();

// Processor.
struct cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};
// The ID flag (EFLAGS bit 21) can be changed: the CPUID instruction exists.
bool cpuid_available();
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf);
uint32_t read_cr0();
void write_cr0(uint32_t value);
// FNINIT, then FNSTSW and FNSTCW into words preset to 0xFFFF.
void fpu_probe(uint16_t* status_word, uint16_t* control_word);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
void cpu_pause();
void interrupts_off();
[[noreturn]] void halt_forever();

// The switch to protected mode.
// Far-calls the loader's 16:16 hook (realmode_swtch).
void call_realmode_hook(uint32_t hook);
// IDT limit 0, base 0; GDT with the given limit and linear base.
void load_descriptor_tables(uint16_t gdt_limit, uint32_t gdt_linear);
// Sets CR0.PE and enters target in 32-bit code with ESI = boot_params (entry.S).
[[noreturn]] void pm_jump(uint32_t target, uint32_t boot_params_linear);

}  // namespace rm
