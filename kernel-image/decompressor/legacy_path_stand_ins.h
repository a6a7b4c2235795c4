#pragma once
// STAND-INS, to be dropped when the legacy boot path is merged: the routines
// of the legacy path that the encrypted-guest code calls, declared under the
// names it calls them by, with minimal definitions (legacy_path_stand_ins.cpp):
// the EFI-table lookups, the identity map's range and page-attribute
// routines, the formatted fatal error, and the boot interrupt table's
// saved-register frame.
#include <efi/types.h>
#include <stdint.h>

struct boot_params;

// ACPI and EFI tables.
enum : int { EFI_ENV_64 = 0, EFI_ENV_32 = 1, EFI_ENV_NONE = 2 };
int efi_env_type(const boot_params* bp);
// 0, or -22 when there is no system table.
int efi_config_table_locate(const boot_params* bp, uint64_t* table, uint32_t* count);
// The vendor table of that GUID, or 0.
uint64_t efi_vendor_table_find(const boot_params* bp, uint64_t table, uint32_t count, const EFI_GUID& guid);

// Identity page tables.
void identmap_add_range(uint64_t start, uint64_t end);
int page_set_decrypted(uint64_t address);
int page_set_encrypted(uint64_t address);
int page_set_not_present(uint64_t address);

// Early console.
[[noreturn]] void fatal_error_fmt(const char* format, ...);

// The frame the boot interrupt table's entry stubs hand every 64-bit
// handler, from the lowest address up.
struct saved_registers {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
    uint64_t rax, rcx, rdx, rsi, rdi;
    uint64_t error_code;
    uint64_t rip, cs, rflags, rsp, ss;
};
