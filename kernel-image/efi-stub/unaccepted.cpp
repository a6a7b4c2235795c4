/*
 * Tells the firmware that the system accepts memory itself, and makes sure a table for unaccepted
 * memory exists. unaccepted_table_publish adopts an installed table of the known version; if there
 * is none, it measures the span of the unaccepted ranges in the map and installs a cleared bitmap
 * for it. After success the shared unaccepted_table points to the table in use, or is null when
 * the map has no such ranges.
 */
#include "unaccepted.h"

#include <efi/guids.h>
#include <efi/protocols/memory_acceptance.h>

#include "../decompressor/memory_ops.h"
#include "efi32.h"
#include "firmware.h"
#include "helpers.h"
#include "memory_map.h"
#include "owners.h"
#include "print.h"

namespace {

constexpr uint64_t UNIT = UNACCEPTED_UNIT_BYTES;
// A bitmap byte has one bit per unit and so covers eight units.
constexpr uint64_t BYTE_SPAN = 8 * UNIT;

}  // namespace

void memory_acceptance_announce()
{
    void* protocol = nullptr;
    if (bs::locate_protocol(&MEMORY_ACCEPTANCE_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS || !protocol)
        return;
    EFI_STATUS status =
        fw::call(FW_FN(protocol, MEMORY_ACCEPTANCE_PROTOCOL, MEMORY_ACCEPTANCE_PROTOCOL32, AllowUnacceptedMemory),
                 static_cast<MEMORY_ACCEPTANCE_PROTOCOL*>(protocol));
    if (status != EFI_SUCCESS)
        stub_print(STUB_ERROR "ERROR: Memory acceptance protocol failed\n");
}

EFI_STATUS unaccepted_table_publish(const boot_memory_map* map, TableOwner* installed)
{
    unaccepted_table = static_cast<unaccepted_memory_table*>(config_table_find(&UNACCEPTED_TABLE_GUID));
    if (unaccepted_table) {
        if (unaccepted_table->version == UNACCEPTED_TABLE_VERSION)
            return EFI_SUCCESS;
        stub_print(STUB_ERROR "ERROR: Unknown version of unaccepted memory table\n");
        return EFI_UNSUPPORTED;
    }

    // These start values let the first valid range set both ends, and a highest still at 0
    // afterwards means that none was found.
    uint64_t lowest = ~static_cast<uint64_t>(0), highest = 0;
    for (const EFI_MEMORY_DESCRIPTOR& d : memory_map_descriptors(map)) {
        if (d.Type != EfiUnacceptedMemoryType)
            continue;
        // An empty range, or one that would run past the address space, describes nothing.
        if (d.NumberOfPages == 0 || d.NumberOfPages > (~static_cast<uint64_t>(0) - d.PhysicalStart) / EFI_PAGE_SIZE)
            continue;
        uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        if (d.PhysicalStart < lowest)
            lowest = d.PhysicalStart;
        if (end > highest)
            highest = end;
    }
    if (highest == 0)
        return EFI_SUCCESS;

    // The span grows outwards to whole units, which must be a power of two in size. If a unit were
    // 0x200000 bytes, lowest 0x300000 and highest 0x2500000 would give base 0x200000 and top
    // 0x2600000: 18 units, rounded up to 3 bitmap bytes.
    uint64_t base = lowest & ~(UNIT - 1);
    uint64_t top = (highest + UNIT - 1) & ~(UNIT - 1);
    uint64_t bitmap_bytes = (top - base + BYTE_SPAN - 1) / BYTE_SPAN;
    unaccepted_memory_table* table = nullptr;
    EFI_STATUS status = pool_alloc(EfiACPIReclaimMemory, sizeof(unaccepted_memory_table) + bitmap_bytes, &table);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    table->version = UNACCEPTED_TABLE_VERSION;
    table->unit_bytes = UNACCEPTED_UNIT_BYTES;
    table->base_address = base;
    table->bitmap_bytes = bitmap_bytes;
    // The ranges found above only size the bitmap; none of them is marked in it here.
    OVLAN_LIBC(memset)(table->bitmap, 0, bitmap_bytes);

    status = bs::install_configuration_table(&UNACCEPTED_TABLE_GUID, table);
    if (status != EFI_SUCCESS) {
        bs::free_pool(table);
        stub_print(STUB_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    // Setting the shared pointer only after the install keeps it from pointing at the block freed
    // on failure.
    unaccepted_table = table;
    if (installed)
        installed->own(&UNACCEPTED_TABLE_GUID, table);
    return EFI_SUCCESS;
}
