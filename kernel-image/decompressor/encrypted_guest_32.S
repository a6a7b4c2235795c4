/*
 * The 32-bit entry's SEV routines. Encrypted guests are not supported yet:
 * no encryption bit is reported, there is nothing to check, and a #VC, which
 * no plain guest raises, stops the boot. Early code (early.h).
 */
    .section .text.early32, "ax"
    .code32

/* The encryption bit's position, 0: none. */
    .globl encryption_bit_probe
    .hidden encryption_bit_probe
encryption_bit_probe:
    xorl %eax, %eax
    ret

/* Checks, with paging on through the new tables, that the encryption bit
 * behaves; halts when it does not. */
    .globl cbit_check_32
    .hidden cbit_check_32
cbit_check_32:
    ret

    .globl vc_handler_32
    .hidden vc_handler_32
vc_handler_32:
    hlt
    jmp vc_handler_32
