/*
 * Entry stubs of the 64-bit boot interrupt table. Each leaves the frame that
 * struct exception_frame (idt.h) describes: the processor's frame, the error
 * code (the NMI stub pushes 0 in its place), then rdi, rsi, rdx, rcx, rax,
 * r8 to r11, rbx, rbp and r12 to r15. The handler gets the frame and the
 * error code as its System V arguments, with the direction flag clear and
 * the stack aligned as a call expects; registers come back from the frame,
 * so the handler's changes to it take effect, and IRETQ returns.
 */
.macro exception_entry name, handler, pushes_error_code
    .globl \name
    .hidden \name
\name:
    .if \pushes_error_code == 0
    pushq $0
    .endif
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %rax
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rdi
    movq 15*8(%rsp), %rsi
    /* r12 is callee-saved: it keeps the frame across the call. */
    movq %rsp, %r12
    andq $-16, %rsp
    cld
    call \handler
    movq %r12, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rax
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    iretq
.endm

    .code64
    .section .text.idt_stubs, "ax"
    exception_entry nmi_entry, nmi_counter, 0
    exception_entry page_fault_entry, page_fault_handler, 1
    exception_entry vc_stage2_entry, vc_handler_stage2, 1

    /* Loaded before the image moves: early code (early.h). */
    .section .text.early, "ax"
    exception_entry vc_stage1_entry, vc_handler_stage1, 1

    .section .note.GNU-stack, "", @progbits
