/* Protected-mode part of the kernel image, linked at 0 = _head. */
ENTRY(_head)
SECTIONS
{
    . = 0;
    .head.text32 : { KEEP(*(.head.text32)) }
    . = 0x200;
    .head.text : { KEEP(*(.head.text)) }
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4096);
    .data : { *(.data .data.*) }
    .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
    _end = .;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) }
}
