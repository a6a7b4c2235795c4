/*
 * SEV support of the 32-bit boot-protocol entry, in 32-bit protected mode and
 * position independent: the encryption-bit probe, CPUID through the GHCB MSR
 * protocol, the encryption-bit check of the entry's new page tables, and the
 * #VC handler that answers CPUID until long mode. Each routine keeps every
 * register but its result. Early code (early.h): it runs before the image
 * moves.
 */
#define MSR_GHCB 0xc0010130
#define MSR_SEV_STATUS 0xc0010131
#define GHCB_MSR_CPUID_REQ 0x004
#define GHCB_MSR_CPUID_RESP 0x005
#define GHCB_MSR_TERM_REQ 0x100
#define SVM_EXIT_CPUID 0x72

.macro vmgexit_bytes
    .byte 0xf3, 0x0f, 0x01, 0xd9
.endm

    .section .text.early32, "ax"
    .code32

/* EAX = the encryption bit's position when the processor reports SEV and the
 * SEV status MSR has SEV enabled, else 0. */
    .globl encryption_bit_probe
    .hidden encryption_bit_probe
    .type encryption_bit_probe, @function
encryption_bit_probe:
    pushl %ebx
    pushl %ecx
    pushl %edx
    movl $0x80000000, %eax
    cpuid
    cmpl $0x8000001f, %eax
    jb 1f
    movl $0x8000001f, %eax
    cpuid
    btl $1, %eax
    jnc 1f
    movl $MSR_SEV_STATUS, %ecx
    rdmsr                      /* EDX:EAX; the position stays in EBX */
    btl $0, %eax
    jnc 1f
    movl %ebx, %eax
    andl $0x3f, %eax
    jmp 2f
1:  xorl %eax, %eax
2:  popl %edx
    popl %ecx
    popl %ebx
    ret
    .size encryption_bit_probe, . - encryption_bit_probe

/* Register index (0 EAX, 1 EBX, 2 ECX, 3 EDX) in EAX, function in EDX:
 * EAX = 0 with the register's value in EDX, or -1. */
    .globl ghcb_msr_cpuid_32
    .hidden ghcb_msr_cpuid_32
    .type ghcb_msr_cpuid_32, @function
ghcb_msr_cpuid_32:
    pushl %ecx
    shll $30, %eax
    orl $GHCB_MSR_CPUID_REQ, %eax
    movl $MSR_GHCB, %ecx
    wrmsr
    vmgexit_bytes
    rdmsr
    /* Code 0x005, bits 12-29 clear; bits 30-31 name the register. */
    andl $0x3fffffff, %eax
    cmpl $GHCB_MSR_CPUID_RESP, %eax
    jne 1f
    xorl %eax, %eax
    jmp 2f
1:  movl $-1, %eax
2:  popl %ecx
    ret
    .size ghcb_msr_cpuid_32, . - ghcb_msr_cpuid_32

/* Called with the new tables in CR3 and PAE and long mode enabled, paging
 * still off: nothing unless the probe found an encryption bit. Writes two
 * random words with paging off, turns paging on and reads them back through
 * the new tables; a mismatch halts for good. */
    .globl cbit_check_32
    .hidden cbit_check_32
    .type cbit_check_32, @function
cbit_check_32:
    pushl %eax
    pushl %ebx
    pushl %ecx
    pushl %edx
    call 1f
1:  popl %edx
    leal (guest_sev_status - 1b)(%edx), %ebx
    cmpl $0, (%ebx)
    je 9f
    leal (cbit_check_word - 1b)(%edx), %edx
2:  rdrand %eax
    jnc 2b
3:  rdrand %ebx
    jnc 3b
    movl %eax, (%edx)
    movl %ebx, 4(%edx)
    movl %cr0, %ecx
    pushl %ecx
    movl $0x80000001, %ecx
    movl %ecx, %cr0
    cmpl %eax, (%edx)
    jne 8f
    cmpl %ebx, 4(%edx)
    jne 8f
    popl %ecx
    movl %ecx, %cr0
9:  popl %edx
    popl %ecx
    popl %ebx
    popl %eax
    ret
8:  hlt
    jmp 8b
    .size cbit_check_32, . - cbit_check_32

/* #VC through the 32-bit interrupt gate, the exit code as error code: CPUID
 * only, answered register by register through the MSR protocol. */
    .globl vc_handler_32
    .hidden vc_handler_32
    .type vc_handler_32, @function
vc_handler_32:
    pushl %eax
    pushl %ebx
    pushl %ecx
    pushl %edx
    pushl %esi
    /* From the top: EFLAGS, CS, EIP, exit code, then the five pushes. */
    cmpl $SVM_EXIT_CPUID, 20(%esp)
    jne .Lvc32_terminate
    movl 16(%esp), %esi        /* the leaf, from the saved EAX */
    movl $0, %eax
    movl %esi, %edx
    call ghcb_msr_cpuid_32
    testl %eax, %eax
    jnz .Lvc32_terminate
    pushl %edx                 /* new EAX */
    movl $1, %eax
    movl %esi, %edx
    call ghcb_msr_cpuid_32
    testl %eax, %eax
    jnz .Lvc32_terminate
    pushl %edx                 /* new EBX */
    movl $2, %eax
    movl %esi, %edx
    call ghcb_msr_cpuid_32
    testl %eax, %eax
    jnz .Lvc32_terminate
    pushl %edx                 /* new ECX */
    movl $3, %eax
    movl %esi, %edx
    call ghcb_msr_cpuid_32
    testl %eax, %eax
    jnz .Lvc32_terminate
    /* EDX holds the new EDX; the stack the new ECX, EBX, EAX. */
    cmpl $0x80000000, %esi
    jne 1f
    cmpl $0x8000001f, 8(%esp)
    jb .Lvc32_terminate
1:  cmpl $0x8000001f, %esi
    jne 2f
    btl $1, 8(%esp)
    jnc .Lvc32_terminate
2:  popl %ecx
    popl %ebx
    popl %eax
    popl %esi
    addl $4, %esp              /* the saved EDX: replaced */
    addl $12, %esp             /* the saved ECX, EBX, EAX: replaced */
    addl $4, %esp              /* the exit code */
    addl $2, (%esp)            /* past CPUID */
    iret
.Lvc32_terminate:
    movl $MSR_GHCB, %ecx
    movl $GHCB_MSR_TERM_REQ, %eax
    xorl %edx, %edx
    wrmsr
    vmgexit_bytes
3:  hlt
    jmp 3b
    .size vc_handler_32, . - vc_handler_32

    .section .note.GNU-stack, "", @progbits
