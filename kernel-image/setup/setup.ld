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
    .setup.text : { KEEP(*(.setup.text)) *(.text .text.*) }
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

    /* Zero-initialised data, cleared by the entry: the boot_params block at
     * 0x47B0 and the rest of the variables around it. */
    setup_zero_start = 0x4680;
    .setup.bss.low 0x4680 (NOLOAD) : { *(.bss.setup_low) }
    ASSERT(ADDR(.setup.bss.low) + SIZEOF(.setup.bss.low) <= 0x47b0, "the variables below boot_params run into it")
    .setup.boot_params 0x47b0 (NOLOAD) : { *(.bss.setup_boot_params) }
    ASSERT(setup_boot_params == 0x47b0 && SIZEOF(.setup.boot_params) == 0x1000,
           "the setup program's boot_params must be the 4 KiB at 0x47B0")
    .setup.bss 0x57b0 (NOLOAD) : { *(.bss .bss.* COMMON) }
    setup_end = 0x5a00;
    setup_zero_end = setup_end;
    ASSERT(ADDR(.setup.bss) + SIZEOF(.setup.bss) <= setup_end, "the real-mode zero-initialised data runs past 0x5A00")
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) }
}
