/*
 * paging_toggle_template: the code that changes the paging depth, which only
 * works with paging off. Copied below 4 GiB (identity-mapped, executable)
 * and entered there by a near call in 64-bit mode with the new top-level
 * table (below 4 GiB) in RDI; it returns in 64-bit mode with the other depth
 * in force. Callee-saved registers and the stack pointer are kept; it uses
 * EAX, ECX and EDX. The GDT in use must hold a flat 32-bit code segment at
 * 0x08 and a flat 64-bit one at 0x10, and interrupts must be off.
 *
 * The offsets are fixed: the far jump's 32-bit operand (at 0x60) holds the
 * epilogue's offset in the template, and whoever copies it adds the copy's
 * address to the operand that the fix-up word at 0x66 names.
 */
    .section .rodata.paging_toggle, "a"
    .balign 16
    .globl paging_toggle_template
    .hidden paging_toggle_template
paging_toggle_template:
    .code64
    pushq %r15
    pushq %r14
    pushq %r13
    pushq %r12
    pushq %rbp
    pushq %rbx
    /* The upper half of RSP does not survive 32-bit code. */
    movq %rsp, %rbx
    shrq $32, %rbx
    leaq toggle_32(%rip), %rax
    pushq $0x08
    pushq %rax
    lretq

toggle_epilogue:
    .code64
    shlq $32, %rbx
    orq %rbx, %rsp
    popq %rbx
    popq %rbp
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    ret

toggle_32:
    .code32
    /* Paging off: long mode becomes inactive. */
    movl %cr0, %eax
    btrl $31, %eax
    movl %eax, %cr0
    movl %edi, %cr3
    movl $0xc0000080, %ecx
    rdmsr
    btsl $8, %eax
    /* jc over the wrmsr, as bytes: a relaxable jump would leave the offset
     * checks below without a value. */
    .byte 0x72, 0x02
    wrmsr
    movl %cr4, %eax
    btcl $12, %eax
    movl %eax, %cr4
    /* Paging on: long mode again, with the other depth. */
    movl %cr0, %eax
    btsl $31, %eax
    movl %eax, %cr0
toggle_far_jump:
    .byte 0xea
    .long toggle_epilogue - paging_toggle_template
    .word 0x10
toggle_fixup:
    .word toggle_far_jump + 1 - paging_toggle_template
    .fill 0xa0 - (. - paging_toggle_template), 1, 0
    .size paging_toggle_template, . - paging_toggle_template

    .if toggle_epilogue - paging_toggle_template - 0x1d
    .error "the epilogue must start at 0x1D"
    .endif
    .if toggle_32 - paging_toggle_template - 0x2f
    .error "the 32-bit part must start at 0x2F"
    .endif
    .if toggle_far_jump - paging_toggle_template - 0x5f
    .error "the far jump must be at 0x5F"
    .endif
    .if toggle_fixup - paging_toggle_template - 0x66
    .error "the fix-up word must be at 0x66"
    .endif

    .section .note.GNU-stack, "", @progbits
