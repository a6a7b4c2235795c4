/*
 * The x86 boot-protocol entries of the kernel image's protected-mode part:
 * _head (boot_entry_32), the 32-bit entry at its start, and boot_entry_64,
 * the 64-bit entry 0x200 behind it. Both run wherever they were loaded:
 * they choose where the kernel proper goes (output), move the whole image
 * to the top of the init_size bytes from there, and go on in the copy at
 * relocated_entry, which calls the main routine and jumps to the kernel.
 *
 * Until the copy's relocated_entry has cleared the zero-initialised data,
 * everything runs in the image as loaded: its code is early code and writes
 * only initialised data (early.h, checked by the build).
 */
    .set BP_SCRATCH, 0x1e4
    .set BP_KERNEL_ALIGNMENT, 0x230
    .set BP_INIT_SIZE, 0x260
    .set LOWEST_OUTPUT, 0x1000000
    .set SEL_CODE32, 0x08
    .set SEL_CODE64, 0x10
    .set SEL_DATA, 0x18
    .set SEL_TSS, 0x20
    .set CR4_PAE, 0x20
    .set MSR_EFER, 0xc0000080
    .set EFER_LME, 8
    .set CR0_LONG_MODE, 0x80050033  /* PE, MP, ET, NE, WP, AM, PG */
    .set PAGE_TABLES_SIZE, 0x6000   /* level 4, level 3, four level 2 */
    .set PDE_LARGE, 0x183           /* present, writable, 2 MiB, global */
    .set TABLE_ENTRY, 0x007         /* present, writable, user */

/*
 * boot_entry_32: 32-bit protected mode, paging off, flat segments,
 * ESI = boot_params holding this image's setup header (kernel_alignment,
 * init_size). Interrupts and the direction flag are handled here.
 */
    .section .head.text32, "ax"
    .code32
    .globl _head, boot_entry_32
    .hidden _head, boot_entry_32
_head:
boot_entry_32:
    cld
    cli
    /* Our address: the call's 4 bytes go to the block's scratch word. */
    leal (BP_SCRATCH + 4)(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - _head), %ebp

    leal (gdt - _head)(%ebp), %eax
    movl %eax, (gdt - _head + 2)(%ebp)
    lgdt (gdt - _head)(%ebp)
    movl $SEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    leal (boot_stack_top - _head)(%ebp), %esp
    leal (2f - _head)(%ebp), %eax
    pushl $SEL_CODE32
    pushl %eax
    lretl
2:
    call idt_load_32
    call cpu_requirements_check
    testl %eax, %eax
    jnz halt_32

    /* output in EBX, the relocation target in EDI */
    movl BP_KERNEL_ALIGNMENT(%esi), %eax
    decl %eax
    leal (%ebp, %eax), %ebx
    notl %eax
    andl %eax, %ebx
    cmpl $LOWEST_OUTPUT, %ebx
    jae 1f
    movl $LOWEST_OUTPUT, %ebx
1:  movl BP_INIT_SIZE(%esi), %edi
    subl $(_end - _head), %edi
    addl %ebx, %edi

    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4

    /* The encryption bit, in the upper half of every entry (EDX). */
    call encryption_bit_probe
    xorl %edx, %edx
    testl %eax, %eax
    jz 1f
    leal -32(%eax), %ecx
    movl $1, %edx
    shll %cl, %edx
    movl $1, (guest_sev_status - _head)(%ebp)
1:
    /* The four-level identity map of the first 4 GiB, in the target's page-table area. */
    pushl %edi
    leal (page_table_area - _head)(%edi), %edi
    pushl %edi
    pushl %edx
    xorl %eax, %eax
    movl $(PAGE_TABLES_SIZE / 4), %ecx
    rep stosl
    popl %edx
    popl %edi
    leal (0x1000 + TABLE_ENTRY)(%edi), %eax
    movl %eax, 0(%edi)
    movl %edx, 4(%edi)
    leal (0x2000 + TABLE_ENTRY)(%edi), %eax
    xorl %ecx, %ecx
1:  movl %eax, 0x1000(%edi, %ecx, 8)
    movl %edx, 0x1004(%edi, %ecx, 8)
    addl $0x1000, %eax
    incl %ecx
    cmpl $4, %ecx
    jb 1b
    movl $PDE_LARGE, %eax
    xorl %ecx, %ecx
1:  movl %eax, 0x2000(%edi, %ecx, 8)
    movl %edx, 0x2004(%edi, %ecx, 8)
    addl $0x200000, %eax
    incl %ecx
    cmpl $2048, %ecx
    jb 1b
    movl %edi, %cr3
    popl %edi

    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME, %eax
    wrmsr
    xorl %eax, %eax
    lldt %ax
    movl $SEL_TSS, %eax
    ltr %ax

    call cbit_check_32

    /* Into long mode, at the 64-bit entry of this (not yet moved) image. */
    pushl $SEL_CODE64
    leal (boot_entry_64 - _head)(%ebp), %eax
    pushl %eax
    movl $CR0_LONG_MODE, %eax
    movl %eax, %cr0
    lretl

halt_32:
    hlt
    jmp halt_32

/*
 * boot_entry_64: long mode, RSI = boot_params (as above), paging on with an
 * identity map covering the image, the block, the command line and the
 * init_size bytes from output.
 */
    .section .head.text, "ax"
    .code64
    .globl boot_entry_64
    .hidden boot_entry_64
boot_entry_64:
    cld
    cli
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    /* RBP = _head, R14 = output, R13 = target, R15 = boot_params; all
     * callee-saved, so they hold across every call below. */
    leaq _head(%rip), %rbp
    movq %rsi, %r15
    movl BP_KERNEL_ALIGNMENT(%r15), %eax
    decl %eax
    leaq (%rbp, %rax), %r14
    notq %rax
    andq %rax, %r14
    movl $LOWEST_OUTPUT, %eax
    cmpq %rax, %r14
    cmovbq %rax, %r14
    leaq _end(%rip), %rcx
    subq %rbp, %rcx
    movl BP_INIT_SIZE(%r15), %eax
    subl %ecx, %eax
    leaq (%r14, %rax), %r13
    /* The copy's boot stack lies above the copied bytes. */
    leaq boot_stack_top(%rip), %rsp
    subq %rbp, %rsp
    addq %r13, %rsp

    leaq gdt64_descriptor(%rip), %rax
    addq %rax, 2(%rax)
    lgdt (%rax)
    pushq $SEL_CODE64
    leaq 1f(%rip), %rax
    pushq %rax
    lretq
1:
    call idt_load_stage1
    movq %r15, %rdi
    call sev_enable_guest

    /* Only PAE, MCE and LA57 stay. */
    movq %cr4, %rax
    andl $0x1060, %eax
    movq %rax, %cr4

    movq %r15, %rdi
    leaq spare_top_table(%rip), %rsi
    subq %rbp, %rsi
    addq %r13, %rsi
    call paging_level_configure

    pushq $0
    popfq

    /* The image up to its zero-initialised data, top down: the target lies
     * at or above it. */
    leaq __bss_start(%rip), %rcx
    subq %rbp, %rcx
    shrq $3, %rcx
    leaq -8(%rbp, %rcx, 8), %rsi
    leaq -8(%r13, %rcx, 8), %rdi
    std
    rep movsq
    cld

    leaq gdt(%rip), %rax
    subq %rbp, %rax
    addq %r13, %rax
    leaq gdt64_descriptor(%rip), %rdx
    subq %rbp, %rdx
    addq %r13, %rdx
    movq %rax, 2(%rdx)
    lgdt (%rdx)

    leaq relocated_entry(%rip), %rax
    subq %rbp, %rax
    addq %r13, %rax
    jmp *%rax

/*
 * relocated_entry: in the copy, with R15 = boot_params and R14 = output.
 * From here on the image's zero-initialised data is its own.
 */
    .section .text.relocated, "ax"
    .globl relocated_entry
    .hidden relocated_entry
relocated_entry:
    leaq __bss_start(%rip), %rdi
    leaq page_table_area(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq

    call idt_load_stage2
    movq %r15, %rdi
    call identmap_init
    movq %r15, %rdi
    movq %r14, %rsi
    call decompressor_main
    movq %r15, %rsi
    jmp *%rax

/*
 * cpu_requirements_check: 0 when the processor can run the kernel, 1
 * otherwise. Makes SSE usable on AMD processors that have it switched off
 * and clears the execute-disable-disable bit of Intel ones.
 */
    .set CPUID_REQUIRED_EDX, 0x0700a169
    .set CPUID_LONG_MODE, 29
    .set MSR_MISC_ENABLE, 0x1a0
    .set MISC_XD_DISABLE_HIGH, 2    /* bit 34 */
    .set MSR_AMD_HWCR, 0xc0010015
    .set HWCR_SSE_DISABLE, 15

    .section .text.early32, "ax"
    .code32
cpu_requirements_check:
    pushl %ebx
    pushl %esi
    pushl %edi
    pushfl
    pushl $0
    popfl
    xorl %edi, %edi         /* bit 0: AMD, bit 1: SSE fix tried */

    xorl %eax, %eax
    cpuid
    cmpl $1, %eax
    jb 9f
    cmpl $0x68747541, %ebx  /* "AuthenticAMD" */
    jne 1f
    cmpl $0x69746e65, %edx
    jne 1f
    cmpl $0x444d4163, %ecx
    jne 1f
    orl $1, %edi
    jmp 3f
1:  cmpl $0x756e6547, %ebx  /* "GenuineIntel" */
    jne 3f
    cmpl $0x49656e69, %edx
    jne 3f
    cmpl $0x6c65746e, %ecx
    jne 3f
    movl $1, %eax
    cpuid
    movl %eax, %esi
    andl $0x0ff00f00, %eax
    shrl $8, %eax           /* family with the extended family above it */
    andl $0x000f00f0, %esi
    shrl $4, %esi           /* model with the extended model above it */
    cmpl $6, %eax
    ja 2f
    jb 3f
    cmpl $0x0d, %esi
    jb 3f
2:  movl $MSR_MISC_ENABLE, %ecx
    rdmsr
    btrl $MISC_XD_DISABLE_HIGH, %edx
    jnc 3f
    wrmsr

3:  /* SSE and SSE2 */
    movl $1, %eax
    cpuid
    movl %edx, %eax
    andl $(3 << 25), %eax
    cmpl $(3 << 25), %eax
    je 4f
    cmpl $1, %edi           /* AMD, not tried yet */
    jne 9f
    orl $2, %edi
    movl $MSR_AMD_HWCR, %ecx
    rdmsr
    btrl $HWCR_SSE_DISABLE, %eax
    wrmsr
    jmp 3b
4:  andl $CPUID_REQUIRED_EDX, %edx
    cmpl $CPUID_REQUIRED_EDX, %edx
    jne 9f
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb 9f
    movl $0x80000001, %eax
    cpuid
    btl $CPUID_LONG_MODE, %edx
    jnc 9f
    xorl %eax, %eax
    jmp 10f
9:  movl $1, %eax
10: popfl
    popl %edi
    popl %esi
    popl %ebx
    ret

/*
 * idt_load_32: the 32-bit table with its one gate, 29 (#VC), loaded.
 */
    .set GATE32_INTERRUPT, 0x8e
idt_load_32:
    pushl %ebx
    call 1f
1:  popl %ebx
    leal (vc_handler_32 - 1b)(%ebx), %eax
    leal (boot_idt32 - 1b)(%ebx), %edx
    movw %ax, (29 * 8)(%edx)
    movw $SEL_CODE32, (29 * 8 + 2)(%edx)
    movb $0, (29 * 8 + 4)(%edx)
    movb $GATE32_INTERRUPT, (29 * 8 + 5)(%edx)
    shrl $16, %eax
    movw %ax, (29 * 8 + 6)(%edx)
    movl %edx, (boot_idt32_descriptor - 1b + 2)(%ebx)
    lidt (boot_idt32_descriptor - 1b)(%ebx)
    popl %ebx
    ret

/*
 * The GDT and its pseudo-descriptors, the first initialised data. The
 * GDT's first 8 bytes double as its 32-bit pseudo-descriptor; the 64-bit one
 * lies 0x10 before it and holds the distance, made an address at run time.
 */
    .section .data.head, "aw"
    .balign 16
gdt64_descriptor:
    .word gdt_end - gdt - 1
    .quad gdt - gdt64_descriptor
    .balign 16
gdt:
    .word gdt_end - gdt - 1
    .long 0
    .word 0
    .quad 0x00cf9a000000ffff    /* 0x08: 32-bit code */
    .quad 0x00af9a000000ffff    /* 0x10: 64-bit code */
    .quad 0x00cf92000000ffff    /* 0x18: data */
    .quad 0x0080890000000000    /* 0x20: TSS (base 0, limit 0), two slots */
    .quad 0
gdt_end:

    .balign 8
boot_idt32:
    .fill 32, 8, 0
boot_idt32_descriptor:
    .word 32 * 8 - 1
    .long 0

/* For boot loaders; no code of the image reads it. */
    .section .rodata.kernel_info, "a"
    .balign 4
    .globl kernel_info
    .hidden kernel_info
kernel_info:
    .ascii "OToP"           /* header */
    .long 16                /* size of the fixed part */
    .long 16                /* size_total: no variable data */
    .long 0x8000000a        /* setup_type_max: SETUP_INDIRECT | 10 */
    .size kernel_info, . - kernel_info
