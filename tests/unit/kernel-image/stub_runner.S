/*
 * Runs one of the image's interrupt entry stubs on the host as the processor
 * would enter it (a user-mode IRETQ frame works the same way):
 *
 *   void run_exception_stub(void (*stub)(), uint64_t error_code, uint64_t pushes_error,
 *                           uint64_t rip, uint64_t registers[9]);
 *
 * It aligns the stack, pushes SS, RSP, RFLAGS, CS, RIP (rip, or its own return
 * point when 0) and, when asked, the error code, loads known values into RAX,
 * RCX, RDX, RSI, RDI and R8-R11 (EXCEPTION_STUB_VALUES in the tests) and jumps
 * to the stub. When the stub's IRETQ comes back, registers[] receives those
 * registers as they returned.
 */
    .text
    .globl run_exception_stub
run_exception_stub:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rdi, %r12
    movq %rsi, %r13
    movq %rdx, %r14
    movq %r8, %r15
    movq %rcx, %rbx
    testq %rbx, %rbx
    jnz 1f
    leaq 2f(%rip), %rbx
1:  movq %rsp, %rbp
    andq $-16, %rsp
    xorl %eax, %eax
    movw %ss, %ax
    pushq %rax
    pushq %rbp
    pushfq
    movw %cs, %ax
    pushq %rax
    pushq %rbx
    testq %r14, %r14
    jz 3f
    pushq %r13
3:  movq $0x1010, %rax
    movq $0x2020, %rcx
    movq $0x3030, %rdx
    movq $0x4040, %rsi
    movq $0x5050, %rdi
    movq $0x8080, %r8
    movq $0x9090, %r9
    movq $0xa0a0, %r10
    movq $0xb0b0, %r11
    jmp *%r12
2:  movq %rax, 0(%r15)
    movq %rcx, 8(%r15)
    movq %rdx, 16(%r15)
    movq %rsi, 24(%r15)
    movq %rdi, 32(%r15)
    movq %r8, 40(%r15)
    movq %r9, 48(%r15)
    movq %r10, 56(%r15)
    movq %r11, 64(%r15)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .section .note.GNU-stack, "", @progbits
