/*
 * Finds firmware tables by reading raw physical memory, starting from the loader signature in the
 * boot parameters. efi_env_type picks the 32- or 64-bit layout, and every later step depends on
 * that choice. Callers first get the configuration table's address and count from
 * efi_config_table_locate, then pass both to efi_vendor_table_find.
 */
#include "efi_tables.h"

#include <bootproto/boot_params.h>

#include "../shared/boot_params_fields.h"
#include "../shared/setup_data_list.h"
#include "early.h"
#include "memory_ops.h"

namespace {

// Fields of the 64- and 32-bit system tables.
constexpr uint64_t ST64_ENTRIES = 0x68;
constexpr uint64_t ST64_TABLE = 0x70;
constexpr uint64_t ST32_ENTRIES = 0x40;
constexpr uint64_t ST32_TABLE = 0x44;
constexpr uint64_t ENTRY64_SIZE = 24;
constexpr uint64_t ENTRY32_SIZE = 20;
// A SETUP_EFI record's data: the configuration table's address at 16.
constexpr uint32_t SETUP_EFI_TABLES_AT = 16;

// Copying through memcpy allows any alignment; with 20-byte entries, fields are not always 8-byte
// aligned.
template <class T> OVLAN_EARLY T load(uint64_t address)
{
    T v;
    __builtin_memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

// The configuration-table address of the first SETUP_EFI record, 0 without one.
OVLAN_EARLY uint64_t setup_efi_tables(const boot_params* bp)
{
    uint64_t tables = 0;
    bool found = false;
    // Only the first SETUP_EFI record counts. If it is too short to hold the address (under 16 + 8
    // = 24 bytes), the result stays 0 even when a later record is longer.
    setup_data_walk(bp, [&](const setup_data* record) {
        if (found || record->type != SETUP_EFI)
            return;
        found = true;
        if (record->len >= SETUP_EFI_TABLES_AT + sizeof(uint64_t))
            tables = load<uint64_t>(reinterpret_cast<uint64_t>(record) + sizeof(setup_data) + SETUP_EFI_TABLES_AT);
    });
    return tables;
}

}  // namespace

OVLAN_EARLY efi_env efi_env_type(const boot_params* bp)
{
    uint32_t signature = bp->efi_info.loader_signature;
    if (signature == EFI64_LOADER_SIGNATURE)
        return EFI_ENV_64;
    if (signature == EFI32_LOADER_SIGNATURE)
        return EFI_ENV_32;
    return EFI_ENV_NONE;
}

OVLAN_EARLY uint64_t efi_system_table_address(const boot_params* bp)
{
    switch (efi_env_type(bp)) {
    case EFI_ENV_64:
        return join_address(bp->efi_info.system_table_lo, bp->efi_info.system_table_hi);
    case EFI_ENV_32:
        return bp->efi_info.system_table_lo;
    default:
        return 0;
    }
}

OVLAN_EARLY int efi_config_table_locate(const boot_params* bp, uint64_t* table, uint32_t* count)
{
    uint64_t system_table = efi_system_table_address(bp);
    efi_env env = efi_env_type(bp);
    if (!table || !count || !system_table || env == EFI_ENV_NONE)
        return EFI_TABLES_INVALID;
    if (env == EFI_ENV_64) {
        // A SETUP_EFI record replaces only the table's address; the entry count still comes from
        // the system table.
        uint64_t override_tables = setup_efi_tables(bp);
        *table = override_tables ? override_tables : load<uint64_t>(system_table + ST64_TABLE);
        *count = static_cast<uint32_t>(load<uint64_t>(system_table + ST64_ENTRIES));
    } else {
        *table = load<uint32_t>(system_table + ST32_TABLE);
        *count = load<uint32_t>(system_table + ST32_ENTRIES);
    }
    return 0;
}

OVLAN_EARLY uint64_t efi_vendor_table_find(const boot_params* bp, uint64_t table, uint32_t count, const EFI_GUID& guid)
{
    efi_env env = efi_env_type(bp);
    if (env == EFI_ENV_NONE)
        return 0;
    // An entry is a 16-byte GUID and a pointer of 8 or 4 bytes. In the 32-bit layout entry 2
    // starts at table + 40 and its pointer at table + 56.
    uint64_t stride = env == EFI_ENV_64 ? ENTRY64_SIZE : ENTRY32_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t entry = table + i * stride;
        if (OVLAN_LIBC(memcmp)(reinterpret_cast<const void*>(entry), &guid, sizeof guid) != 0)
            continue;
        // The first match ends the search, so a matching entry with a null pointer looks the same
        // to the caller as no match.
        return env == EFI_ENV_64 ? load<uint64_t>(entry + sizeof guid) : load<uint32_t>(entry + sizeof guid);
    }
    return 0;
}
