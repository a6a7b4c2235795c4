/*
 * Real-mode entry of the kernel image, reached through the setup header's
 * jump with CS = setup segment + 0x20, IP = 0 and DS = the setup segment,
 * and the routines that must be assembly: the BIOS call, the loader's hook
 * and the jump into 32-bit protected mode. C++ code calls them with the
 * regparm(3) convention (arguments in EAX, EDX, ECX; 32-bit returns).
 */
    .section .setup.text, "ax"
    .code16

    .globl setup_entry
setup_entry:
    movw %ds, %ax
    movw %ax, %es
    cld
    movzwl %sp, %esp

    /* Run with CS = DS, so that code and data share one set of offsets. */
    pushw %ds
    pushw $1f
    lretw
1:
    /* Choose the stack on the loader's, then move to it. */
    xorl %eax, %eax
    movw %ds, %ax
    xorl %edx, %edx
    movw %ss, %dx
    movzwl %sp, %ecx
    calll setup_entry_stack_top
    movw %ds, %dx
    movw %dx, %ss
    movzwl %ax, %esp
    sti
    calll setup_start
2:  hlt
    jmp 2b

/*
 * void bios_int_call(uint8_t n, const bios_regs* in, bios_regs* out)
 *
 * The block is laid out as PUSHAD, GS, FS, ES, DS and PUSHFD leave the
 * registers on the stack, so a copy of the input block onto the stack pops
 * into every register, and pushing them after the call gives the output.
 */
    .globl bios_int_call
bios_int_call:
    cmpb %al, int_number
    je 1f
    movb %al, int_number
    jmp 1f              /* fetch the changed byte */
1:  pushfl
    pushw %fs
    pushw %gs
    pushal              /* ECX (the out pointer) at 24 */

    subw $44, %sp
    movzwl %sp, %esp
    movw %dx, %si
    movw %sp, %di
    movw $11, %cx
    rep movsl
    popal
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popfl

    .byte 0xcd          /* INT imm8 */
int_number:
    .byte 0

    pushfl
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushal
    movzwl %sp, %esp    /* the BIOS may leave the upper half set */
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    cld                 /* and the direction flag */

    movl 44+24(%esp), %edi
    testw %di, %di
    jz 2f
    movw %sp, %si
    movw $11, %cx
    rep movsl
2:  addw $44, %sp
    popal
    popw %gs
    popw %fs
    popfl
    retl

/* void setup_realmode_hook_call(uint32_t hook): far-calls the 16:16 pointer. */
    .globl setup_realmode_hook_call
setup_realmode_hook_call:
    pushal
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushl %eax
    movzwl %sp, %esp
    lcallw *(%esp)
    movzwl %sp, %esp
    addw $4, %sp
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popal
    retl

/*
 * void setup_pm_jump(uint32_t target, uint32_t boot_params_linear)
 *
 * Sets CR0.PE and jumps to the 32-bit tail below through the GDT's code
 * selector; the tail loads the flat data selector everywhere, makes the
 * stack pointer linear, loads the task register and enters target with
 * ESI = boot_params.
 */
    .globl setup_pm_jump
setup_pm_jump:
    movl %edx, %esi
    xorl %ebx, %ebx
    movw %cs, %bx
    shll $4, %ebx
    addl %ebx, pm_tail_offset   /* the far jump needs the tail's linear address */
    movw $0x18, %cx
    movw $0x20, %di
    movl %cr0, %edx
    orb $1, %dl
    movl %edx, %cr0
    .byte 0x66, 0xea    /* LJMPL selector:offset32 */
pm_tail_offset:
    .long pm_tail
    .word 0x10

    .code32
pm_tail:
    movw %cx, %ds
    movw %cx, %es
    movw %cx, %fs
    movw %cx, %gs
    movw %cx, %ss
    addl %ebx, %esp
    ltr %di
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    lldt %cx
    jmpl *%eax
