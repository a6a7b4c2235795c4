/*
 * EFI handover entries: the 32-bit one at handover_offset from the start of
 * the protected-mode part, the 64-bit one 0x200 behind it (the linker script
 * fixes the distance), and the 32-bit .compat entry.
 */
#include "../entry_stop.h"

    .section .handover.text32, "ax"
    .code32
/* Placeholders: 32-bit firmware is not supported yet. Both are entered by a
 * call, so the firmware's stack is there to learn our address with. */
    .globl efi_handover_entry_32
    .hidden efi_handover_entry_32
efi_handover_entry_32:
    stop_32 "ovlan: 32-bit EFI handover entry reached\n"

    .globl efi_compat_entry_32
    .hidden efi_compat_entry_32
efi_compat_entry_32:
    stop_32 "ovlan: 32-bit compat entry reached\n"

    .section .handover.text, "ax"
    .code64
/*
 * efi_handover_entry_64(image handle, system table, boot_params): System V
 * arguments in RDI, RSI, RDX. A loader that enters here has not zeroed our
 * data (a PE loader would have), so clear the zero-initialised data, but
 * not the page-table area behind it, and go on in efi_stub_entry, which
 * never returns. The caller's stack stays in use.
 */
    .globl efi_handover_entry_64
    .hidden efi_handover_entry_64
efi_handover_entry_64:
    cld
    movq %rdi, %r8
    movq %rsi, %r9
    movq %rdx, %r10
    leaq __bss_start(%rip), %rdi
    leaq __bss_end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq
    movq %r8, %rdi
    movq %r9, %rsi
    movq %r10, %rdx
    andq $-16, %rsp
    call efi_stub_entry
1:  hlt
    jmp 1b
