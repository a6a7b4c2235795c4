/*
 * 32-bit firmware: the switch from the firmware's 32-bit protected mode into
 * long mode at start-up, and the way back for every firmware call.
 *
 * The firmware keeps its own processor state: its paging (CR0, CR3, CR4,
 * EFER; 32-bit firmware may well run with paging on) and its GDT are saved
 * when we take over and given back around every call, and saved again when
 * a call returns, in case the firmware changed them. Long mode runs with an
 * identity map of the first 4 GiB and a copy of the firmware's GDT with one
 * 64-bit code descriptor appended.
 */
#define CR0_PG          0x80000000
#define CR4_PAE         0x20
#define MSR_EFER        0xc0000080
#define EFER_LME        0x100

/* mixed_mode_firmware_state */
#define FW_CR0          0
#define FW_CR3          4
#define FW_CR4          8
#define FW_EFER         12
#define FW_GDTR         22      /* limit; the base behind it on a 4-byte boundary */
#define FW_STATE_SIZE   28

/* mixed_mode_page_tables: four page directories, the PDPT, the top-level table */
#define PT_PDPT         0x4000
#define PT_TOP          0x5000
#define PDE_LARGE       0x83    /* present, writable, 2 MiB page */
#define PT_LINK         0x3     /* present, writable */

    .section .text32, "ax"
    .code32

/*
 * mixed_mode_startup: entered by a jump from a 32-bit entry, the image handle
 * and the system table the two words at the stack top, boot_params (or 0)
 * in ESI. Switches to long mode and enters efi_stub_entry on the firmware's
 * stack; does not return.
 */
    .globl mixed_mode_startup
    .hidden mixed_mode_startup
mixed_mode_startup:
    cli
    cld
    movl %esp, %ebp                 /* the frame: image handle at 0, system table at 4 */
    call 1f
1:  popl %ebx                       /* EBX: where 1b runs */
    call firmware_state_save

    /* Room for the GDT copy on the stack, more than (limit + 1) & ~7 bytes and the new descriptor. */
    movzwl (mixed_mode_firmware_state + FW_GDTR - 1b)(%ebx), %ecx
    subl %ecx, %esp
    subl $16, %esp
    andl $-16, %esp
    leal (mixed_mode_firmware_state + FW_GDTR - 1b)(%ebx), %eax
    movl %esp, %edi
    leal (mixed_mode_gdtr - 1b)(%ebx), %edx
    call mixed_mode_gdt_build
    lgdt (mixed_mode_gdtr - 1b)(%ebx)
    pushl %eax                      /* the 64-bit code selector, for the far return below */

    movb $0, (firmware_64bit - 1b)(%ebx)
    leal (mixed_mode_far_pointer - 1b)(%ebx), %edi
    movl %cs, %eax
    call mixed_mode_far_pointer_fix

    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    leal (mixed_mode_page_tables - 1b)(%ebx), %edi
    call mixed_mode_identity_map
    movl %eax, %cr3
    call long_mode_enable

    leal (mixed_mode_startup_64 - 1b)(%ebx), %eax
    pushl %eax
    lretl                           /* into 64-bit code through the new selector */

/*
 * mixed_mode_gdt_build: EAX = the firmware's pseudo-descriptor, EDI = room
 * for the copy, EDX = where the copy's pseudo-descriptor goes. Copies the
 * firmware's whole descriptors ((limit + 1) rounded down to 8 bytes) and
 * appends the 64-bit code descriptor; returns its selector (the size of the
 * firmware's descriptors) in EAX. Keeps EBX, ESI and EBP.
 */
    .globl mixed_mode_gdt_build
    .hidden mixed_mode_gdt_build
mixed_mode_gdt_build:
    pushl %esi
    movl %edi, 2(%edx)              /* base of the copy */
    movzwl (%eax), %ecx
    incl %ecx
    andl $~7, %ecx                  /* bytes of whole descriptors */
    movl 2(%eax), %esi
    movl %ecx, %eax
    rep movsb
    movl $0x0000ffff, (%edi)        /* limit 0xFFFF, base 0 */
    movl $0x00af9b00, 4(%edi)       /* access 0x9B, 4 KiB granularity, long mode */
    leal 7(%eax), %ecx
    movw %cx, (%edx)                /* limit: the firmware's descriptors and ours */
    popl %esi
    ret

/*
 * mixed_mode_far_pointer_fix: EDI = mixed_mode_far_pointer, EAX = the 32-bit
 * code selector. The image holds the distance from the pointer to
 * mixed_mode_call32; this makes it that address.
 */
    .globl mixed_mode_far_pointer_fix
    .hidden mixed_mode_far_pointer_fix
mixed_mode_far_pointer_fix:
    addl %edi, (%edi)
    movw %ax, 4(%edi)
    ret

/*
 * mixed_mode_identity_map: EDI = mixed_mode_page_tables (zeroed). Maps the
 * first 4 GiB to themselves with 2 MiB pages; writes only the low halves of
 * the used entries. Returns the top-level table in EAX. Keeps EBX, ESI, EBP.
 */
    .globl mixed_mode_identity_map
    .hidden mixed_mode_identity_map
mixed_mode_identity_map:
    movl $PDE_LARGE, %eax
    xorl %ecx, %ecx
2:  movl %eax, (%edi,%ecx,8)
    addl $0x200000, %eax
    incl %ecx
    cmpl $2048, %ecx
    jb 2b
    leal PT_LINK(%edi), %eax        /* the four directories in the PDPT */
    xorl %ecx, %ecx
3:  movl %eax, PT_PDPT(%edi,%ecx,8)
    addl $0x1000, %eax
    incl %ecx
    cmpl $4, %ecx
    jb 3b
    leal (PT_PDPT + PT_LINK)(%edi), %eax
    movl %eax, PT_TOP(%edi)
    leal PT_TOP(%edi), %eax
    ret

/* long_mode_enable: PAE, EFER.LME, interrupts off, paging on. */
    .globl long_mode_enable
    .hidden long_mode_enable
long_mode_enable:
    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4
    movl $MSR_EFER, %ecx
    rdmsr
    orl $EFER_LME, %eax
    wrmsr
    cli
    movl %cr0, %eax
    orl $CR0_PG, %eax
    movl %eax, %cr0
    ret

/* firmware_state_save: the firmware's paging state and GDT register as they are now. */
firmware_state_save:
    call 1f
1:  popl %edi
    leal (mixed_mode_firmware_state - 1b)(%edi), %edi
    movl %cr0, %eax
    movl %eax, FW_CR0(%edi)
    movl %cr3, %eax
    movl %eax, FW_CR3(%edi)
    movl %cr4, %eax
    movl %eax, FW_CR4(%edi)
    movl $MSR_EFER, %ecx
    rdmsr
    movl %eax, FW_EFER(%edi)
    movl %edx, (FW_EFER + 4)(%edi)
    sgdt FW_GDTR(%edi)
    ret

/*
 * firmware_state_enter: from compatibility mode (or protected mode with our
 * tables) back into the firmware's own state: out of long mode with paging
 * off, then its EFER, CR4, CR3, GDT and CR0.
 */
firmware_state_enter:
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    call 1f
1:  popl %edi
    leal (mixed_mode_firmware_state - 1b)(%edi), %edi
    movl $MSR_EFER, %ecx
    movl FW_EFER(%edi), %eax
    movl (FW_EFER + 4)(%edi), %edx
    wrmsr
    movl FW_CR4(%edi), %eax
    movl %eax, %cr4
    movl FW_CR3(%edi), %eax
    movl %eax, %cr3
    lgdt FW_GDTR(%edi)
    movl FW_CR0(%edi), %eax
    movl %eax, %cr0
    ret

/*
 * long_mode_resume: from the firmware's state (interrupts may be on) into
 * compatibility mode with our tables and GDT, keeping what the firmware's
 * state has become.
 */
long_mode_resume:
    cli
    call firmware_state_save
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    call 1f
1:  popl %edi
    lgdt (mixed_mode_gdtr - 1b)(%edi)
    leal (mixed_mode_page_tables + PT_TOP - 1b)(%edi), %eax
    movl %eax, %cr3
    call long_mode_enable
    ret

/*
 * mixed_mode_call32: reached from mixed_mode_thunk by the far call, in
 * compatibility mode. EDI = the function, ESI, EDX, ECX, EAX, EBX = argument
 * slots 1 to 5, EBP = the 64-bit frame with slots 6 to 8 at 16, 24 and 32.
 * Builds the 32-bit UEFI frame (all slots on the stack, the first lowest),
 * calls the function in the firmware's state and far-returns its result.
 */
    .globl mixed_mode_call32
    .hidden mixed_mode_call32
mixed_mode_call32:
    pushl %esi
    movl %esp, %esi                 /* kept by the firmware; slot 1 at 0 */
    andl $-16, %esp
    pushl 32(%ebp)
    pushl 24(%ebp)
    pushl 16(%ebp)
    pushl %ebx
    pushl %eax
    pushl %ecx
    pushl %edx
    pushl (%esi)
    movl %edi, %ebx
    call firmware_state_enter
    call *%ebx
    movl %eax, %ebx
    call long_mode_resume
    leal 4(%esi), %esp
    movl %ebx, %eax
    lretl

    .section .text.mixed_mode, "ax"
    .code64
mixed_mode_startup_64:
    movl %esp, %esp                 /* the high halves are undefined after the switch */
    movl %ebp, %ebp
    movl %esi, %edx                 /* boot_params */
    movl 4(%rbp), %esi              /* system table */
    movl 0(%rbp), %edi              /* image handle */
    xorl %ebp, %ebp
    andq $-16, %rsp
    call efi_stub_entry
4:  hlt
    jmp 4b

/*
 * uint32_t mixed_mode_thunk(function, slot 1, ..., slot 8): System V. The
 * stack, every pointer in the slots and everything the firmware touches lie
 * below 4 GiB. The registers System V keeps are kept across the switches.
 */
    .globl mixed_mode_thunk
    .hidden mixed_mode_thunk
mixed_mode_thunk:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movl %r8d, %eax
    movl %r9d, %ebx
    lcalll *mixed_mode_far_pointer(%rip)
    movl %esp, %esp
    movl %eax, %eax
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret

    .section .data.mixed_mode, "aw"
/* Offset and selector of the far call to mixed_mode_call32; made absolute at start-up. */
    .globl mixed_mode_far_pointer
    .hidden mixed_mode_far_pointer
    .balign 8
mixed_mode_far_pointer:
    .long mixed_mode_call32 - mixed_mode_far_pointer
    .word 0

    .section .bss.mixed_mode, "aw", @nobits
    .balign 8
mixed_mode_firmware_state:
    .skip FW_STATE_SIZE
    .balign 4
    .skip 2
/* Pseudo-descriptor of the GDT copy: limit, then the base on a 4-byte boundary. */
mixed_mode_gdtr:
    .skip 6

/* Also linked into a host test, which must not get an executable stack from it. */
    .section .note.GNU-stack, "", @progbits
