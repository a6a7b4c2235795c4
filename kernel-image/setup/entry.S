/*
 * Real-mode entry of the kernel image, reached through the setup header's
 * jump with CS = setup segment + 0x20, IP = 0 and DS = the setup segment.
 * For now it settles its stack and segments, checks the setup signature,
 * shows that it was entered on the debug console and the BIOS screen, and
 * halts.
 */
    .set DEBUGCON_PORT, 0xe9
    .set SETUP_SIGNATURE, 0x5a5aaa55
    .set CAN_USE_HEAP, 0x80

    .section .setup.text, "ax"
    .code16
    .globl setup_entry
setup_entry:
    movw %ds, %ax
    movw %ax, %es
    cld

    /* Keep a stack the loader placed in our segment; otherwise take one
     * above the heap. */
    movw %ss, %dx
    cmpw %ax, %dx
    je 2f
    movw $(setup_end + 0x400), %dx
    testb $CAN_USE_HEAP, loadflags
    jz 1f
    movw heap_end_ptr, %dx
    addw $0x400, %dx
    jnc 1f
    xorw %dx, %dx
1:  movw %ax, %ss
    movzwl %dx, %esp
2:  andw $~3, %sp
    jnz 3f
    movw $0xfffc, %sp
3:  movzwl %sp, %esp
    sti

    /* Run with CS = DS, so that code and data share one set of offsets. */
    pushw %ds
    pushw $4f
    lretw
4:
    cmpl $SETUP_SIGNATURE, setup_signature
    jne no_signature
    movw $msg_entered, %si
    call puts
    jmp halt

no_signature:
    movw $msg_no_signature, %si
    call puts
halt:
    cli
    hlt
    jmp halt

/* Writes the NUL-terminated text at DS:SI to the debug console and, through
 * the BIOS teletype service, to the screen (LF as CR LF there). */
puts:
    lodsb
    testb %al, %al
    jz 2f
    outb %al, $DEBUGCON_PORT
    cmpb $'\n', %al
    jne 1f
    movb $'\r', %al
    call bios_putc
    movb $'\n', %al
1:  call bios_putc
    jmp puts
2:  ret

bios_putc:
    pushw %si
    movb $0x0e, %ah
    movw $0x0007, %bx
    int $0x10
    popw %si
    ret

    .section .setup.rodata, "a"
msg_entered:
    .asciz "ovlan: real-mode setup entered\n"
msg_no_signature:
    .asciz "\007No setup signature found...\n"
