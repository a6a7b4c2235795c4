/*
 * For entries that stop the machine until their real code exists: they
 * write a text to the debug console and halt for good.
 */
#ifndef KORVANE_OVLAN_ENTRY_STOP_H
#define KORVANE_OVLAN_ENTRY_STOP_H

/* Writes the NUL-terminated text at ESI or RSI; the same bytes work in 32- and 64-bit code. */
.macro stop_with_marker
    cli
    movw $0xe9, %dx
1:  lodsb
    testb %al, %al
    jz 2f
    outb %al, %dx
    jmp 1b
2:  hlt
    jmp 2b
.endm

/* 32-bit code with a usable stack: finds the text by its distance from a call. */
.macro stop_32 text
    call 1f
1:  popl %esi
    addl $(3f - 1b), %esi
    stop_with_marker
3:  .asciz "\text"
.endm

.macro stop_64 text
    leaq 3f(%rip), %rsi
    stop_with_marker
3:  .asciz "\text"
.endm

#endif
