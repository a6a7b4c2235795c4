/*
 * The image layout's symbols (kernel-image/decompressor/image_layout.h) for
 * host tests: one zero-initialised block standing in for the image, its
 * page-table area and spare top table, in the linker script's order.
 */
    .bss
    .balign 4096
    .globl _head, page_table_area, spare_top_table, _end
_head:
    .skip 0x10000
page_table_area:
    .skip 0x20000
spare_top_table:
    .skip 0x1000
_end:
    .section .note.GNU-stack, "", @progbits
