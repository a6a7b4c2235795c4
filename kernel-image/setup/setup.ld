/*
 * The real-mode part of the kernel image: the first 0x5000 bytes of the
 * file, loaded by BIOS boot loaders into one real-mode segment. Offsets in
 * the segment are file offsets.
 */
ENTRY(setup_entry)
SECTIONS
{
    . = 0;
    .header : { KEEP(*(.header)) }
    ASSERT(SIZEOF(.header) == 0x26c, "the setup header must end at 0x26C")
    .setup.text : { KEEP(*(.setup.text)) }
    ASSERT(ADDR(.setup.text) + SIZEOF(.setup.text) <= 0x4000, "the real-mode code runs into the .compat table")
    .compat 0x4000 : { KEEP(*(.compat)) }
    .setup.rodata : { *(.setup.rodata) *(.rodata .rodata.*) }
    ASSERT(ADDR(.setup.rodata) + SIZEOF(.setup.rodata) <= 0x44f8, "the real-mode read-only data runs into the release text")
    .kernel_release 0x4500 : { KEEP(*(.kernel_release)) }
    .setup.data 0x4560 : {
        *(.setup.data) *(.data .data.*)
        . = 0x4678;
        KEEP(*(.setup.signature))
    }
    ASSERT(setup_signature == 0x4678 && ADDR(.setup.data) + SIZEOF(.setup.data) <= 0x4680,
           "the setup signature must be the last word of the initialised data, at 0x4678")
    .setup.bss 0x4680 (NOLOAD) : { *(.setup.bss) *(.bss .bss.*) }
    setup_end = 0x5a00;
    ASSERT(ADDR(.setup.bss) + SIZEOF(.setup.bss) <= setup_end, "the real-mode zero-initialised data runs past 0x5A00")
    /* Header fields the code reads, at their setup-header offsets. */
    loadflags = 0x211;
    heap_end_ptr = 0x224;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) }
}
