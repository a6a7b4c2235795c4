#pragma once
// The legacy path's boot interrupt tables: the 32-bit one of the 32-bit entry
// (gate 29, #VC), then the 64-bit one loaded in two stages (before the image
// moves only #VC; in the relocated image NMI, #PF and, in SEV-ES guests, #VC),
// emptied before the kernel proper runs.
#include <stddef.h>
#include <stdint.h>

// What every 64-bit entry stub hands its handler, from the lowest address up:
// the registers it saved, the error code (0 for NMI) and the processor's frame.
// Changes a handler makes take effect when the stub returns.
struct exception_frame {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    uint64_t error_code;
    uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(offsetof(exception_frame, r15) == 0);
static_assert(offsetof(exception_frame, rdi) == 14 * 8);
static_assert(offsetof(exception_frame, error_code) == 15 * 8);
static_assert(offsetof(exception_frame, rip) == 16 * 8);
static_assert(offsetof(exception_frame, ss) == 20 * 8);

inline constexpr unsigned IDT_VECTORS = 32;
inline constexpr unsigned VECTOR_NMI = 2;
inline constexpr unsigned VECTOR_PAGE_FAULT = 14;
inline constexpr unsigned VECTOR_VC = 29;
inline constexpr uint16_t BOOT_CODE64_SELECTOR = 0x10;
inline constexpr uint8_t GATE_TRAP64 = 0x8F;

struct [[gnu::packed]] idt_gate64 {
    uint16_t offset_low;
    uint16_t selector;
    uint8_t ist;
    uint8_t type;
    uint16_t offset_middle;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(sizeof(idt_gate64) == 16);

// The 64-bit table, in initialised data.
extern idt_gate64 boot_idt[IDT_VECTORS];
extern uint32_t early_nmi_count;

// A present 64-bit trap gate to handler at privilege 0 through selector 0x10.
idt_gate64 idt_gate_make(uint64_t handler);

extern "C" {
void idt_load_stage1();
void idt_load_stage2();
// The GHCB back to encrypted memory, then an empty table.
void exception_cleanup();
void nmi_counter(exception_frame* frame, uint64_t error_code);

// The entry stubs (idt_stubs.S); hidden, so that their addresses are taken
// relative to the code and never from a GOT slot.
[[gnu::visibility("hidden")]] void nmi_entry();
[[gnu::visibility("hidden")]] void page_fault_entry();
[[gnu::visibility("hidden")]] void vc_stage1_entry();
[[gnu::visibility("hidden")]] void vc_stage2_entry();
}
