/*
 * Protected-mode entries of the kernel image. Everything is addressed
 * relative to _head: the part runs wherever the loader placed it.
 */
    .section .head.text32, "ax"
    .code32
    .globl _head
_head:
    cli
1:  hlt
    jmp 1b

    .section .head.text, "ax"
    .code64
    .globl startup_64
startup_64:
    cli
1:  hlt
    jmp 1b
