#include "idt.h"

#include "early.h"
#include "ghcb_page.h"
#include "hw.h"
#include "sev.h"

// Written before the image moves (stage 1), so in initialised data.
alignas(16) OVLAN_EARLY_DATA idt_gate64 boot_idt[IDT_VECTORS];
uint32_t early_nmi_count;

namespace {

OVLAN_EARLY void idt_load()
{
    hw::load_idt({sizeof boot_idt - 1, reinterpret_cast<uint64_t>(boot_idt)});
}

}  // namespace

OVLAN_EARLY idt_gate64 idt_gate_make(uint64_t handler)
{
    idt_gate64 gate{};
    gate.offset_low = static_cast<uint16_t>(handler);
    gate.selector = BOOT_CODE64_SELECTOR;
    gate.type = GATE_TRAP64;
    gate.offset_middle = static_cast<uint16_t>(handler >> 16);
    gate.offset_high = static_cast<uint32_t>(handler >> 32);
    return gate;
}

// Before the image moves: CPUID in an SEV-ES guest raises #VC.
OVLAN_EARLY void idt_load_stage1()
{
    boot_idt[VECTOR_VC] = idt_gate_make(reinterpret_cast<uint64_t>(vc_stage1_entry));
    idt_load();
}

void idt_load_stage2()
{
    boot_idt[VECTOR_PAGE_FAULT] = idt_gate_make(reinterpret_cast<uint64_t>(page_fault_entry));
    boot_idt[VECTOR_NMI] = idt_gate_make(reinterpret_cast<uint64_t>(nmi_entry));
    // The stage-1 gate came along with the image; it is replaced either way.
    boot_idt[VECTOR_VC] =
        idt_gate_make(guest_sev_status & SEV_STATUS_ES ? reinterpret_cast<uint64_t>(vc_stage2_entry) : 0);
    idt_load();
}

void exception_cleanup()
{
    ghcb_shutdown();
    hw::load_idt({0, 0});
}

void nmi_counter(exception_frame* frame, uint64_t error_code)
{
    (void)frame;
    (void)error_code;
    early_nmi_count++;
}
