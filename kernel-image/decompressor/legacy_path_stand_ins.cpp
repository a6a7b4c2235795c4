// STAND-INS for the legacy boot path (see legacy_path_stand_ins.h): drop this
// file when the real routines are merged.
#include "legacy_path_stand_ins.h"

#include <bootproto/boot_params.h>
#include <efi/system_table.h>

#include "console.h"
#include "memory_ops.h"
#include "snp_pages.h"

int efi_env_type(const boot_params* bp)
{
    if (bp->efi_info.loader_signature == EFI64_LOADER_SIGNATURE)
        return EFI_ENV_64;
    if (bp->efi_info.loader_signature == EFI32_LOADER_SIGNATURE)
        return EFI_ENV_32;
    return EFI_ENV_NONE;
}

// The system table's entry count and configuration-table address, in the
// firmware's width (no SETUP_EFI record is consulted here).
int efi_config_table_locate(const boot_params* bp, uint64_t* table, uint32_t* count)
{
    uint64_t system_table = bp->efi_info.system_table_lo | uint64_t{bp->efi_info.system_table_hi} << 32;
    int env = efi_env_type(bp);
    if (!table || !count || !system_table || env == EFI_ENV_NONE)
        return -22;
    auto* st = reinterpret_cast<const uint8_t*>(system_table);
    if (env == EFI_ENV_64) {
        uint64_t entries;
        OVLAN_LIBC(memcpy)(&entries, st + 0x68, sizeof entries);
        OVLAN_LIBC(memcpy)(table, st + 0x70, sizeof *table);
        *count = static_cast<uint32_t>(entries);
    } else {
        uint32_t address;
        OVLAN_LIBC(memcpy)(count, st + 0x40, sizeof *count);
        OVLAN_LIBC(memcpy)(&address, st + 0x44, sizeof address);
        *table = address;
    }
    return 0;
}

uint64_t efi_vendor_table_find(const boot_params* bp, uint64_t table, uint32_t count, const EFI_GUID& guid)
{
    int env = efi_env_type(bp);
    if (env == EFI_ENV_NONE)
        return 0;
    size_t stride = env == EFI_ENV_64 ? 24 : 20;
    for (uint32_t i = 0; i < count; i++) {
        auto* entry = reinterpret_cast<const uint8_t*>(table) + i * stride;
        if (OVLAN_LIBC(memcmp)(entry, &guid, sizeof guid) != 0)
            continue;
        if (env == EFI_ENV_64) {
            uint64_t address;
            OVLAN_LIBC(memcpy)(&address, entry + 16, sizeof address);
            return address;
        }
        uint32_t address;
        OVLAN_LIBC(memcpy)(&address, entry + 16, sizeof address);
        return address;
    }
    return 0;
}

// The real routine adds 2 MiB pieces to the decompressor's identity map.
void identmap_add_range(uint64_t start, uint64_t end)
{
    (void)start;
    (void)end;
}

// The real routines change the page-table entry as well; the SEV-SNP page
// state is what the encrypted-guest code relies on.
int page_set_decrypted(uint64_t address)
{
    snp_page_make_shared(address);
    return 0;
}

int page_set_encrypted(uint64_t address)
{
    snp_page_make_private(address);
    return 0;
}

int page_set_not_present(uint64_t address)
{
    (void)address;
    return 0;
}

// The one caller passes no arguments: the text is taken as it is.
void fatal_error_fmt(const char* format, ...)
{
    static char buffer[1024];
    size_t n = 0;
    while (format[n] && n < sizeof buffer - 1) {
        buffer[n] = format[n];
        n++;
    }
    if (n && buffer[n - 1] == '\n')
        n--;
    buffer[n] = 0;
    fatal_error(buffer);
}
