/*
 * Finds the ACPI SRAT and copies its nonempty memory ranges that are not flagged hot-pluggable
 * into immovable_regions. The path runs from an RSDP address, taken from the command line or the
 * boot parameters, through the XSDT or RSDT to the table, then over its subtables. Tables are read
 * in place, so they must be mapped at the addresses ACPI gives. A walk given up halfway returns 0
 * with slots already written, so only the returned count tells which slots hold ranges.
 */
#include "srat.h"

#include <bootproto/boot_params.h>

#include "acpi_tables.h"
#include "boot_state.h"
#include "cmdline.h"
#include "console.h"
#include "kaslr_placement.h"
#include "memory_ops.h"
#include "numbers.h"
#include "text_match.h"

namespace {

constexpr uint64_t SRAT_SUBTABLES_AT = 48;
constexpr uint8_t SRAT_MEMORY_AFFINITY = 1;
// Memory affinity: base at 8, length at 16, flags at 28 (bit 1 hot-pluggable).
constexpr uint64_t AFFINITY_BASE_AT = 8;
constexpr uint64_t AFFINITY_LENGTH_AT = 16;
constexpr uint64_t AFFINITY_FLAGS_AT = 28;
constexpr uint64_t AFFINITY_FIELDS_END = 32;
constexpr uint32_t AFFINITY_HOT_PLUGGABLE = 1u << 1;

// Copies the bytes instead of dereferencing a typed pointer, because ACPI fields need not be
// aligned: the XSDT's 8-byte entries start at offset 36.
template <class T> T load(uint64_t address)
{
    T v;
    __builtin_memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

// "acpi_rsdp=" (hexadecimal) when given and usable, else the block's.
uint64_t srat_rsdp()
{
    uint64_t fallback = active_boot_params->acpi_rsdp_addr;
    // Room for "0x", the 16 hexadecimal digits of a 64-bit address and the NUL.
    char value[19] = {};
    int length = cmdline_option_value("acpi_rsdp", value, sizeof value);
    if (length < 0)
        return fallback;
    if (length > 18) {
        warn_message("acpi_rsdp= value too long; ignoring");
        return fallback;
    }
    uint64_t address;
    if (parse_unsigned_long_strict(value, 16, &address) || !address)
        return fallback;
    return address;
}

// The root table's first entry that points at a table signed "SRAT", or 0.
uint64_t srat_find(uint64_t rsdp, bool rsdt_only)
{
    const auto* r = reinterpret_cast<const acpi_rsdp*>(rsdp);
    uint64_t root = r->rsdt_address;
    uint64_t entry_size = 4;
    // An RSDP of revision 0 or 1 ends before the XSDT field.
    if (!rsdt_only && r->revision > 1 && r->xsdt_address) {
        root = r->xsdt_address;
        entry_size = 8;
    }
    if (!root)
        return 0;
    uint32_t length = load<uint32_t>(root + 4);
    // Ensures one whole entry and keeps the subtraction below from wrapping; the division then
    // drops a trailing partial entry.
    if (length < ACPI_HEADER_SIZE + entry_size)
        return 0;
    uint64_t entries = (length - ACPI_HEADER_SIZE) / entry_size;
    for (uint64_t i = 0; i < entries; i++) {
        uint64_t at = root + ACPI_HEADER_SIZE + i * entry_size;
        uint64_t table = entry_size == 8 ? load<uint64_t>(at) : load<uint32_t>(at);
        if (table && OVLAN_LIBC(memcmp)(reinterpret_cast<const void*>(table), "SRAT", 4) == 0)
            return table;
    }
    return 0;
}

}  // namespace

uint32_t srat_count_immovable()
{
    char acpi[10] = {};
    int acpi_length = cmdline_option_value("acpi", acpi, sizeof acpi);
    if (acpi_length == 3 && text_equals(acpi, "off"))
        return 0;
    uint64_t rsdp = srat_rsdp();
    if (!rsdp)
        return 0;
    uint64_t srat = srat_find(rsdp, acpi_length == 4 && text_equals(acpi, "rsdt"));
    if (!srat)
        return 0;

    uint64_t end = srat + load<uint32_t>(srat + 4);
    uint32_t count = 0;
    for (uint64_t at = srat + SRAT_SUBTABLES_AT; at + 2 < end;) {
        uint8_t length = load<uint8_t>(at + 1);
        // A subtable that has no length, or runs past the table, makes it malformed.
        if (length == 0 || length > end - at)
            return 0;
        // The length is tested before the flags are loaded, so flags, base and size all lie inside
        // the subtable.
        if (load<uint8_t>(at) == SRAT_MEMORY_AFFINITY && length >= AFFINITY_FIELDS_END &&
            !(load<uint32_t>(at + AFFINITY_FLAGS_AT) & AFFINITY_HOT_PLUGGABLE)) {
            uint64_t size = load<uint64_t>(at + AFFINITY_LENGTH_AT);
            if (size) {
                // The count that reaches IMMOVABLE_REGIONS_MAX already gives 0, so a nonzero
                // result stays below it.
                immovable_regions[count++] = {load<uint64_t>(at + AFFINITY_BASE_AT), size};
                if (count == IMMOVABLE_REGIONS_MAX)
                    return 0;
            }
        }
        at += length;
    }
    return count;
}
