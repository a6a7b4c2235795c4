/*
 * Host test helper: runs a 32-bit routine of the kernel image in compatibility
 * mode, through the 32-bit user code segment Linux keeps for 32-bit programs.
 *
 * void compat_mode_call(struct CompatRegs* regs, void* stack_top): regs and the
 * stack lie below 4 GiB, and so does the non-PIE test program's code. The
 * routine is near-called with EAX, ECX, EDX, EBX, ESI, EDI and EBP from regs,
 * which get the values it leaves behind.
 */
#define USER32_CS 0x23
#define R_EAX 0
#define R_ECX 4
#define R_EDX 8
#define R_EBX 12
#define R_ESI 16
#define R_EDI 20
#define R_EBP 24
#define R_ROUTINE 28

    .text
    .code64
    .globl compat_mode_call
compat_mode_call:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rax
    movq %rsi, %rsp
    pushq %rax                      /* the caller's stack */
    pushq %rdi                      /* regs */
    leaq trampoline32(%rip), %rax
    subq $8, %rsp
    movl %eax, (%rsp)
    movl $USER32_CS, 4(%rsp)
    lcalll *(%rsp)
    addq $16, %rsp
    popq %rax
    movq %rax, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret

    .code32
/*
 * In compatibility mode: EIP, CS of the far call at 0 and 4, the far pointer at 8,
 * regs at 16. Data segments are null in 64-bit programs; 32-bit code needs them.
 */
trampoline32:
    movl 16(%esp), %eax
    pushl %ds
    pushl %es
    movl %ss, %ecx
    movl %ecx, %ds
    movl %ecx, %es
    pushl %eax
    pushl R_ROUTINE(%eax)
    movl R_ECX(%eax), %ecx
    movl R_EDX(%eax), %edx
    movl R_EBX(%eax), %ebx
    movl R_ESI(%eax), %esi
    movl R_EDI(%eax), %edi
    movl R_EBP(%eax), %ebp
    movl R_EAX(%eax), %eax
    call *(%esp)
    addl $4, %esp
    xchgl %eax, (%esp)
    movl %ecx, R_ECX(%eax)
    movl %edx, R_EDX(%eax)
    movl %ebx, R_EBX(%eax)
    movl %esi, R_ESI(%eax)
    movl %edi, R_EDI(%eax)
    movl %ebp, R_EBP(%eax)
    popl %ecx
    movl %ecx, R_EAX(%eax)
    popl %es
    popl %ds
    lretl

    .section .note.GNU-stack, "", @progbits
