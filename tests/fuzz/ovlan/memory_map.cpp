// The firmware's final memory map turned into the e820 table and its setup_data
// extension, as the EFI stub does after ExitBootServices: any descriptor size, any
// descriptor contents, room for any number of extension records.
// Input: one control byte (bit 0: soft-reserved memory set aside), the descriptor size
// (u32, as the firmware reports it), the extension's room in records (u16), then the map.
#include <string.h>

#include <vector>

#include <bootproto/boot_params.h>
#include <efi/memory.h>

#include "fuzz_input.h"
#include "memory_map.h"
#include "ovlan_firmware.h"
#include "soft_reserve.h"

namespace {

bool known_type(uint32_t type)
{
    switch (type) {
    case AddressRangeMemory:
    case AddressRangeReserved:
    case AddressRangeACPI:
    case AddressRangeNVS:
    case AddressRangeUnusable:
    case AddressRangePersistentMemory:
    case E820_SPECIFIC_PURPOSE:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    uint8_t control = in.take<uint8_t>();
    uint32_t desc_size = in.take<uint32_t>();
    uint16_t capacity = in.take<uint16_t>() % 512;
    std::vector<uint8_t> map = exact_copy(in.rest());

    OvlanFirmware firmware;
    soft_reserve_set(control & 1);
    boot_params bp{};
    uint64_t address = reinterpret_cast<uint64_t>(map.data());
    bp.efi_info.map_lo = static_cast<uint32_t>(address);
    bp.efi_info.map_hi = static_cast<uint32_t>(address >> 32);
    bp.efi_info.map_size = static_cast<uint32_t>(map.size());
    bp.efi_info.desc_size = desc_size;
    std::vector<uint8_t> extension_bytes(sizeof(setup_data) + sizeof(e820_record) * capacity);
    auto* extension = capacity ? reinterpret_cast<setup_data*>(extension_bytes.data()) : nullptr;

    // What the map holds in ranges that get a record, before the conversion.
    uint64_t described = 0;  // modulo 2^64, as the records add up
    for (size_t at = 0; desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && map.size() - at >= desc_size; at += desc_size) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, map.data() + at, sizeof d);
        if (e820_type_of(d.Type, d.Attribute))
            described += d.NumberOfPages * EFI_PAGE_SIZE;
    }

    e820_from_efi_map(&bp, extension, capacity);

    if (bp.e820_entries > E820_TABLE_MAX_ENTRIES)
        fuzz_fail("more e820 records than the table holds");
    std::vector<e820_record> records(bp.e820_table, bp.e820_table + bp.e820_entries);
    if (bp.hdr.setup_data) {
        if (!extension || bp.hdr.setup_data != reinterpret_cast<uint64_t>(extension) ||
            bp.e820_entries != E820_TABLE_MAX_ENTRIES || extension->type != SETUP_E820_EXT ||
            extension->len % sizeof(e820_record) || extension->len / sizeof(e820_record) > capacity ||
            extension->len == 0)
            fuzz_fail("the extension record does not match the records it holds");
        auto* more = reinterpret_cast<const e820_record*>(extension + 1);
        records.insert(records.end(), more, more + extension->len / sizeof(e820_record));
    }
    // Nothing is lost but what finds no room: then the table and the extension are full.
    uint64_t recorded = 0;
    for (const e820_record& r : records)
        recorded += r.length;
    bool full = bp.e820_entries == E820_TABLE_MAX_ENTRIES && records.size() == E820_TABLE_MAX_ENTRIES + capacity;
    if (recorded != described && !full)
        fuzz_fail("the e820 records hold other amounts of memory than the map");
    for (size_t i = 0; i < records.size(); i++) {
        if (!known_type(records[i].type))
            fuzz_fail("an e820 record of no known type");
        // Neighbours of one type that touch are one record.
        if (i && records[i - 1].type == records[i].type &&
            records[i - 1].base + records[i - 1].length == records[i].base)
            fuzz_fail("two touching records of one type were not merged");
    }
    return 0;
}
