/*
 * Calls into the TDX module (TDCALL). The register slots of tdx_module_args,
 * in this order: rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi,
 * rsi.
 */
#define ARG_RCX 0
#define ARG_RDX 8
#define ARG_R8 16
#define ARG_R9 24
#define ARG_R10 32
#define ARG_R11 40
#define ARG_R12 48
#define ARG_R13 56
#define ARG_R14 64
#define ARG_R15 72
#define ARG_RBX 80
#define ARG_RDI 88
#define ARG_RSI 96

.macro tdcall_bytes
    .byte 0x66, 0x0f, 0x01, 0xcc
.endm

    .code64

/* uint64_t tdx_tdcall(uint64_t leaf, tdx_module_args* args): rcx, rdx and
 * r8-r11 in; only the status (rax) comes back. */
    .section .text.tdx_tdcall, "ax"
    .globl tdx_tdcall
    .hidden tdx_tdcall
    .type tdx_tdcall, @function
tdx_tdcall:
    movq %rdi, %rax
    movq ARG_RCX(%rsi), %rcx
    movq ARG_RDX(%rsi), %rdx
    movq ARG_R8(%rsi), %r8
    movq ARG_R9(%rsi), %r9
    movq ARG_R10(%rsi), %r10
    movq ARG_R11(%rsi), %r11
    tdcall_bytes
    ret
    .size tdx_tdcall, . - tdx_tdcall

/* uint64_t tdx_tdcall_saved(uint64_t leaf, tdx_module_args* args): all
 * thirteen registers in and back out. Whatever the call left in them is
 * cleared before the callee-saved registers are restored. */
    .section .text.tdx_tdcall_saved, "ax"
    .globl tdx_tdcall_saved
    .hidden tdx_tdcall_saved
    .type tdx_tdcall_saved, @function
tdx_tdcall_saved:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %rsi
    movq %rdi, %rax
    movq ARG_RCX(%rsi), %rcx
    movq ARG_RDX(%rsi), %rdx
    movq ARG_R8(%rsi), %r8
    movq ARG_R9(%rsi), %r9
    movq ARG_R10(%rsi), %r10
    movq ARG_R11(%rsi), %r11
    movq ARG_R12(%rsi), %r12
    movq ARG_R13(%rsi), %r13
    movq ARG_R14(%rsi), %r14
    movq ARG_R15(%rsi), %r15
    movq ARG_RBX(%rsi), %rbx
    movq ARG_RDI(%rsi), %rdi
    movq ARG_RSI(%rsi), %rsi
    tdcall_bytes
    pushq %rsi
    movq 8(%rsp), %rsi
    movq %rcx, ARG_RCX(%rsi)
    movq %rdx, ARG_RDX(%rsi)
    movq %r8, ARG_R8(%rsi)
    movq %r9, ARG_R9(%rsi)
    movq %r10, ARG_R10(%rsi)
    movq %r11, ARG_R11(%rsi)
    movq %r12, ARG_R12(%rsi)
    movq %r13, ARG_R13(%rsi)
    movq %r14, ARG_R14(%rsi)
    movq %r15, ARG_R15(%rsi)
    movq %rbx, ARG_RBX(%rsi)
    movq %rdi, ARG_RDI(%rsi)
    popq %rcx
    movq %rcx, ARG_RSI(%rsi)
    popq %rsi
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    xorl %r12d, %r12d
    xorl %r13d, %r13d
    xorl %r14d, %r14d
    xorl %r15d, %r15d
    xorl %ebx, %ebx
    xorl %edi, %edi
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size tdx_tdcall_saved, . - tdx_tdcall_saved

    .section .note.GNU-stack, "", @progbits
