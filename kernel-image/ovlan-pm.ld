/*
 * Protected-mode part of the kernel image, linked at 0 = _head; the image
 * file places it at offset 0x5000. Everything is addressed relative to
 * _head, so the part runs wherever it is placed. The entries rely on the
 * distances fixed here: the 64-bit entry at 0x200, the payload behind the
 * head, the initialised data on its own page, the boot stack at the start
 * of the zero-initialised data, then the page-table area and the spare
 * top-level table that end the image.
 *
 * The code the entries run before the image moves (early.h) keeps sections
 * of its own, so that the build can check what it references.
 */
ENTRY(_head)
SECTIONS
{
    . = 0;
    .head.text32 : { KEEP(*(.head.text32)) }
    ASSERT(. <= 0x200, "the 32-bit entry runs into the 64-bit one")
    . = 0x200;
    .head.text : { KEEP(*(.head.text)) }
    .payload : { KEEP(*(.payload)) }
    .text.early32 : { *(.text.early32) }
    .text.early : { *(.text.early) }
    .text : { *(.text.relocated) *(.text .text.*) }
    /* 32-bit code besides the entries and their early helpers (mixed mode);
     * disassembled as such by the checks. */
    .text32 : { *(.text32 .text32.*) }
    /* The 32-bit EFI handover entry at handover_offset, the 64-bit one 0x200 behind it. */
    .handover.text32 ALIGN(16) : {
        handover_32_start = .;
        KEEP(*(.handover.text32))
        . = handover_32_start + 0x200;
    }
    .handover.text : { KEEP(*(.handover.text)) }
    .rodata : {
        KEEP(*(.rodata.ovlan_build))
        KEEP(*(.rodata.kernel_info))
        *(.rodata .rodata.*)
    }
    . = ALIGN(4096);
    __data_start = .;
    .data : { *(.data.head) *(.data .data.*) }
    _edata = .;
    .bss (NOLOAD) : ALIGN(64) {
        __bss_start = .;
        . += 0x4000;
        boot_stack_top = .;
        *(.bss .bss.*) *(COMMON)
        /* Mixed-mode page tables: the last 24 KiB of the zero-initialised data. */
        . = ALIGN(4096);
        mixed_mode_page_tables = .;
        . += 0x6000;
        __bss_end = .;
    }
    .page_tables (NOLOAD) : {
        page_table_area = .;
        . += 0x20000;
        spare_top_table = .;
        . += 0x1000;
    }
    _end = .;
    /DISCARD/ : {
        *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic)
        *(.comment) *(.note .note.*) *(.eh_frame)
    }
}
