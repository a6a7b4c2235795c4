/*
 * Tries the sources in turn and stops at the first that yields a nonzero address. Signature and
 * checksums are tested here only for the BIOS scan; an address from the boot block or the EFI
 * tables is passed on without being read in this code.
 */
#include "rsdp.h"

#include <bootproto/boot_params.h>
#include <efi/guids.h>

#include "acpi_tables.h"
#include "boot_state.h"
#include "console.h"
#include "efi_tables.h"
#include "hw.h"
#include "memory_ops.h"

namespace {

constexpr uint64_t BDA_EBDA_SEGMENT = 0x40E;
constexpr uint64_t EBDA_LOWEST = 0x400;
constexpr uint64_t EBDA_SCAN_SIZE = 0x400;
constexpr uint64_t BIOS_AREA_START = 0xE0000;
constexpr uint64_t BIOS_AREA_END = 0x100000;
constexpr uint64_t SCAN_STEP = 16;

// room: the bytes from at to the end of the first MiB.
bool rsdp_valid(const uint8_t* at, uint64_t room)
{
    const auto* rsdp = reinterpret_cast<const acpi_rsdp*>(at);
    // The size test comes first, so that the signature and checksum reads stay below 1 MiB.
    if (room < ACPI_RSDP_V1_SIZE || OVLAN_LIBC(memcmp)(rsdp->signature, "RSD PTR ", sizeof rsdp->signature) != 0)
        return false;
    if (!acpi_checksum_ok(at, ACPI_RSDP_V1_SIZE))
        return false;
    // From revision 2 on, the longer structure must fit too and pass a second checksum over its
    // whole length.
    return rsdp->revision <= 1 || (room >= sizeof(acpi_rsdp) && acpi_checksum_ok(at, sizeof(acpi_rsdp)));
}

// The first valid RSDP on a 16-byte boundary of [start, end), read within
// the first MiB.
uint64_t scan(uint64_t start, uint64_t end)
{
    if (end > BIOS_AREA_END)
        end = BIOS_AREA_END;
    // At 0xFFFF0 only 16 bytes remain, fewer than the 20 of a version 1 structure, so that last
    // step finds nothing.
    for (uint64_t at = start; at < end; at += SCAN_STEP)
        if (rsdp_valid(hw::low_memory(at), BIOS_AREA_END - at))
            return at;
    return 0;
}

uint64_t efi_rsdp(const boot_params* bp)
{
    if (!efi_system_table_address(bp))
        fatal_error("EFI support advertised, but unable to locate system table.");
    uint64_t table;
    uint32_t count;
    if (efi_config_table_locate(bp, &table, &count) || !table)
        fatal_error("EFI config table not found.");
    // The ACPI 2.0 entry is preferred; the older GUID counts only when it is absent.
    uint64_t rsdp = efi_vendor_table_find(bp, table, count, EFI_ACPI_20_TABLE_GUID);
    return rsdp ? rsdp : efi_vendor_table_find(bp, table, count, ACPI_TABLE_GUID);
}

}  // namespace

uint64_t rsdp_find()
{
    const boot_params* bp = active_boot_params;
    if (bp->acpi_rsdp_addr)
        return bp->acpi_rsdp_addr;
    if (efi_env_type(bp) != EFI_ENV_NONE) {
        if (uint64_t rsdp = efi_rsdp(bp))
            return rsdp;
    }
    uint16_t segment;
    __builtin_memcpy(&segment, hw::low_memory(BDA_EBDA_SEGMENT), sizeof segment);
    // A real-mode segment: 0x9FC0 gives 0x9FC00, and the scan covers 0x9FC00 to 0x9FFFF.
    uint64_t ebda = uint64_t{segment} * 16;
    if (ebda > EBDA_LOWEST) {
        if (uint64_t rsdp = scan(ebda, ebda + EBDA_SCAN_SIZE))
            return rsdp;
    }
    return scan(BIOS_AREA_START, BIOS_AREA_END);
}
