/*
 * EFI handover entries: the 32-bit one at handover_offset from the start of
 * the protected-mode part, the 64-bit one 0x200 behind it (the linker script
 * fixes the distance), and the 32-bit .compat entry.
 */
    .section .handover.text32, "ax"
    .code32
/*
 * efi_handover_entry_32(image handle, system table, boot_params): near call
 * from a loader on 32-bit firmware, the three arguments on the stack. The
 * loader has not zeroed our data, so clear the zero-initialised data (not
 * the page-table area behind it) and go on in mixed_mode_startup with the
 * arguments at the stack top; it never returns.
 */
    .globl efi_handover_entry_32
    .hidden efi_handover_entry_32
efi_handover_entry_32:
    cld
    call 1f
1:  popl %edx
    leal (__bss_start - 1b)(%edx), %edi
    leal (__bss_end - 1b)(%edx), %ecx
    subl %edi, %ecx
    shrl $2, %ecx
    xorl %eax, %eax
    rep stosl
    addl $4, %esp                   /* the return address: the arguments are at the top */
    movl 8(%esp), %esi
    jmp mixed_mode_startup

/* The caller of the .compat entry, for a start that fails (compat_caller_return). */
#define CALLER_EIP      0
#define CALLER_ESP      4
#define CALLER_EBX      8
#define CALLER_ESI      12
#define CALLER_EDI      16
#define CALLER_EBP      20
#define CALLER_EFLAGS   24
#define CALLER_SIZE     28

/*
 * efi_compat_entry_32(image handle, system table): the 32-bit PE entry point
 * of the .compat table. Without long mode it hands EFI_UNSUPPORTED (in its
 * 32-bit form) straight back, the caller's registers as they were; otherwise
 * it keeps what its caller needs back (see compat_caller_return), drops the
 * saved register and the return address and goes on in mixed_mode_startup
 * with no boot-parameter block. The PE loader has zero-filled our data.
 */
    .globl efi_compat_entry_32
    .hidden efi_compat_entry_32
efi_compat_entry_32:
    pushl %ebx
    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb 2f
    movl $0x80000001, %eax
    cpuid
    btl $29, %edx                   /* long mode */
    jnc 2f
    popl %ebx
    call 1f
1:  popl %edx
    leal (compat_caller - 1b)(%edx), %eax
    popl CALLER_EIP(%eax)
    movl %esp, CALLER_ESP(%eax)     /* the caller's, once it has its result */
    movl %ebx, CALLER_EBX(%eax)
    movl %esi, CALLER_ESI(%eax)
    movl %edi, CALLER_EDI(%eax)
    movl %ebp, CALLER_EBP(%eax)
    pushfl
    popl CALLER_EFLAGS(%eax)
    leal (compat_caller_return - 1b)(%edx), %eax
    movl %eax, (mixed_mode_compat_return - 1b)(%edx)
    xorl %esi, %esi
    jmp mixed_mode_startup
2:  popl %ebx
    movl $0x80000003, %eax
    ret

/*
 * compat_caller_return(status): called through mixed_mode_thunk, so in the
 * firmware's own state, when a start through the .compat entry fails. The
 * image was called as a function rather than started (32-bit firmware does
 * not start x86-64 images), so the firmware's Exit would unload it under the
 * running code: the caller gets the status as the entry's result instead,
 * with its registers and flags as it left them.
 */
compat_caller_return:
    movl 4(%esp), %eax
    call 1f
1:  popl %ecx
    leal (compat_caller - 1b)(%ecx), %ecx
    movl CALLER_EBX(%ecx), %ebx
    movl CALLER_ESI(%ecx), %esi
    movl CALLER_EDI(%ecx), %edi
    movl CALLER_EBP(%ecx), %ebp
    movl CALLER_ESP(%ecx), %esp
    pushl CALLER_EFLAGS(%ecx)
    popfl
    jmp *CALLER_EIP(%ecx)

    .section .bss.compat_caller, "aw", @nobits
    .balign 4
compat_caller:
    .skip CALLER_SIZE

    .section .handover.text, "ax"
    .code64
/*
 * efi_handover_entry_64(image handle, system table, boot_params): System V
 * arguments in RDI, RSI, RDX. A loader that enters here has not zeroed our
 * data (a PE loader would have), so clear the zero-initialised data, but
 * not the page-table area behind it, and go on in efi_stub_entry, which
 * never returns. The caller's stack stays in use.
 */
    .globl efi_handover_entry_64
    .hidden efi_handover_entry_64
efi_handover_entry_64:
    cld
    movq %rdi, %r8
    movq %rsi, %r9
    movq %rdx, %r10
    leaq __bss_start(%rip), %rdi
    leaq __bss_end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq
    movq %r8, %rdi
    movq %r9, %rsi
    movq %r10, %rdx
    andq $-16, %rsp
    call efi_stub_entry
1:  hlt
    jmp 1b
