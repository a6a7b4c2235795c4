/*
 * Protected-mode entries of the kernel image: _head, the 32-bit
 * boot-protocol entry, at the start of the protected-mode part, and the
 * 64-bit entry 0x200 behind it. Both stop with a marker on the debug console
 * for now; the image's layout already leaves them their places.
 */
#include "../entry_stop.h"

    .section .head.text32, "ax"
    .code32
    .globl _head
    .hidden _head
_head:
    cld
    /* ESI = boot_params; its scratch word serves as a one-entry stack to learn our address. */
    leal 0x1e8(%esi), %esp
    stop_32 "ovlan: 32-bit boot entry reached\n"

    .section .head.text, "ax"
    .code64
    .globl startup_64
    .hidden startup_64
startup_64:
    cld
    stop_64 "ovlan: 64-bit boot entry reached\n"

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
