#pragma once
// Intel TDX guests: calls into the TDX module, port I/O through the
// hypervisor (TDVMCALL Instruction.IO) for the console, and memory
// acceptance in 1 GiB, 2 MiB and 4 KiB pieces.
#include <stdint.h>

// The registers a TDX module call passes, in this order.
struct tdx_module_args {
    uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};

inline constexpr uint64_t TDG_VP_VMCALL = 0;
inline constexpr uint64_t TDG_MEM_PAGE_ACCEPT = 6;
inline constexpr uint64_t TDVMCALL_INSTRUCTION_IO = 30;
// The registers a TDVMCALL shares with the hypervisor: rdx, rbx, rsi, rdi, r8-r15.
inline constexpr uint64_t TDVMCALL_EXPOSE_REGS = 0xFFCC;

extern "C" {
// TDCALL with rax = leaf and rcx, rdx, r8-r11 from args; nothing is stored back.
uint64_t tdx_tdcall(uint64_t leaf, tdx_module_args* args);
// TDCALL with all thirteen registers from args, and all stored back.
uint64_t tdx_tdcall_saved(uint64_t leaf, tdx_module_args* args);
}

// TDVMCALL: the hypervisor's status (r10). A failing TDCALL stops the boot.
uint64_t tdx_vmcall(tdx_module_args* args);

uint8_t tdx_port_read_u8(uint16_t port);
void tdx_port_write_u8(uint8_t value, uint16_t port);
void tdx_port_write_u16(uint16_t value, uint16_t port);

// Whether CPUID leaf 0x21 names a TDX guest ("IntelTDX    ").
bool tdx_signature_present();
// In a TDX guest, sends the console's port I/O through the hypervisor.
void tdx_detect();
// Accepts [start, end); false when a piece cannot be accepted.
bool tdx_accept_range(uint64_t start, uint64_t end);
