#pragma once
// The firmware's EFI tables as the boot parameters describe them, read at
// their physical addresses (the decompressor has no firmware services).
#include <stdint.h>

#include <efi/types.h>

struct boot_params;

enum efi_env : int { EFI_ENV_64 = 0, EFI_ENV_32 = 1, EFI_ENV_NONE = 2 };

inline constexpr int EFI_TABLES_INVALID = -22;

efi_env efi_env_type(const boot_params* bp);
// 0 when the block names none.
uint64_t efi_system_table_address(const boot_params* bp);
// The configuration table's address and entry count: 0, or -22.
int efi_config_table_locate(const boot_params* bp, uint64_t* table, uint32_t* count);
// The vendor table of the first entry with guid, or 0.
uint64_t efi_vendor_table_find(const boot_params* bp, uint64_t table, uint32_t count, const EFI_GUID& guid);
