/*
 * The start of the kernel image file: DOS header, PE headers and the x86
 * boot-protocol setup header, ending where the real-mode setup code begins
 * (0x26C). Values that follow from the build are 0 here: the image builder
 * (tools/ovlan) fills them and checks every one of the others.
 */
    .section .header, "a"
    .code16

/* ---- DOS header: "MZ", zeros, a magic word and e_lfanew; no DOS program ---- */
dos_header:
    .ascii "MZ"
    .org 0x38
    .long 0x818223cd
    .long pe_header - dos_header            /* e_lfanew = 0x40 */

/* ---- PE signature and COFF file header ---- */
pe_header:
    .ascii "PE\0\0"
    .short 0x8664                           /* Machine: x86-64 */
    .short 4                                /* NumberOfSections */
    .long 0                                 /* TimeDateStamp */
    .long 0                                 /* PointerToSymbolTable */
    .long 1                                 /* NumberOfSymbols */
    .short section_table - optional_header  /* SizeOfOptionalHeader = 0xA0 */
    .short 0x0206                           /* executable, line numbers and debug information stripped */

/* ---- PE32+ optional header ---- */
optional_header:
    .short 0x20b                            /* Magic: PE32+ */
    .byte 0x02, 0x14                        /* linker version */
    .long 0                                 /* SizeOfCode: build */
    .long 0                                 /* SizeOfInitializedData: build */
    .long 0                                 /* SizeOfUninitializedData */
    .long 0                                 /* AddressOfEntryPoint: build (efi_image_entry) */
    .long 0x5000                            /* BaseOfCode */
    .quad 0                                 /* ImageBase */
    .long 0x1000                            /* SectionAlignment */
    .long 0x200                             /* FileAlignment */
    .short 0, 0                             /* operating-system version */
    .short 3, 0                             /* image version: 3 takes the loaders' native way */
    .short 0, 0                             /* subsystem version */
    .long 0                                 /* Win32VersionValue */
    .long 0                                 /* SizeOfImage: build */
    .long 0x1000                            /* SizeOfHeaders */
    .long 0                                 /* CheckSum */
    .short 10                               /* Subsystem: EFI application */
    .short 0x0100                           /* DllCharacteristics: NX-compatible */
    .quad 0, 0, 0, 0                        /* stack and heap reserve and commit */
    .long 0                                 /* LoaderFlags */
    .long 6                                 /* NumberOfRvaAndSizes */
    .fill 6, 8, 0                           /* every data directory empty: no base relocations */

/* ---- section table: file offset = virtual address throughout ---- */
section_table:
    .ascii ".setup\0\0"
    .long 0x3000, 0x1000, 0x3000, 0x1000    /* VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData */
    .long 0, 0
    .short 0, 0
    .long 0x42000040                        /* initialised data, discardable, readable */

    .ascii ".compat\0"
    .long 0x1000, 0x4000, 0x1000, 0x4000
    .long 0, 0
    .short 0, 0
    .long 0x42000040

    .ascii ".text\0\0\0"
    .long 0, 0x5000, 0, 0x5000              /* sizes: build */
    .long 0, 0
    .short 0, 0
    .long 0x60000020                        /* code, executable, readable */

    .ascii ".data\0\0\0"
    .long 0, 0, 0, 0                        /* build */
    .long 0, 0
    .short 0, 0
    .long 0xc0000040                        /* initialised data, readable, writable */

    .fill 0x1f1 - (. - dos_header), 1, 0xff

/* ---- setup header (boot protocol 2.15) ---- */
    .globl setup_header, loaded_setup_header
setup_header:
loaded_setup_header:
    .byte 0                                 /* setup_sects: build */
    .short 1                                /* root_flags */
    .long 0                                 /* syssize: build */
    .short 0                                /* ram_size */
    .short 0xffff                           /* vid_mode: normal text mode */
    .short 0                                /* root_dev */
    .short 0xaa55                           /* boot_flag */
    /* jump: a short jump from 0x202 to setup_entry at 0x26C, behind the header */
    .byte 0xeb, setup_header_end - 1f
1:  .ascii "HdrS"                           /* header */
    .short 0x020f                           /* version */
    .long 0                                 /* realmode_swtch */
    .short 0x1000                           /* start_sys_seg */
    .short 0x4500 - 0x200                   /* kernel_version: the release text at 0x4500 */
    .byte 0                                 /* type_of_loader */
    .byte 0x01                              /* loadflags: LOADED_HIGH */
    .short 0x8000                           /* setup_move_size */
    .long 0x100000                          /* code32_start */
    .long 0                                 /* ramdisk_image */
    .long 0                                 /* ramdisk_size */
    .long 0                                 /* bootsect_kludge */
    .short 0x5c00                           /* heap_end_ptr */
    .byte 0                                 /* ext_loader_ver */
    .byte 0                                 /* ext_loader_type */
    .long 0                                 /* cmd_line_ptr */
    .long 0x7fffffff                        /* initrd_addr_max */
    .long 0x200000                          /* kernel_alignment */
    .byte 1                                 /* relocatable_kernel */
    .byte 21                                /* min_alignment: 2 MiB */
    .short 0x007f                           /* xloadflags */
    .long 0x7ff                             /* cmdline_size */
    .long 0                                 /* hardware_subarch */
    .quad 0                                 /* hardware_subarch_data */
    .long 0                                 /* payload_offset: build */
    .long 0                                 /* payload_length: build */
    .quad 0                                 /* setup_data */
    .quad 0x1000000                         /* pref_address */
    .long 0                                 /* init_size: build */
    .long 0                                 /* handover_offset: build */
    .long 0                                 /* kernel_info_offset: build */
setup_header_end:

/* ---- .compat entry table (PE section ".compat" starts here) ---- */
    .section .compat, "a"
    .byte 1                                 /* type: entry point */
    .byte 8                                 /* size */
    .short 0x014c                           /* machine: i386 */
    .long 0                                 /* entry_point: build (efi_compat_entry_32) */
    .byte 0                                 /* end of the table */
    .fill 0x20 - 9, 1, 0

/* ---- kernel release text, named by kernel_version: written by the build ---- */
    .section .kernel_release, "a"
    .fill 0x60, 1, 0

/* ---- the setup program's initialised data, ending with the setup signature ---- */
    .section .setup.signature, "a"
    .globl setup_signature
setup_signature:
    .long 0x5a5aaa55
