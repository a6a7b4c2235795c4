#pragma once
// Choosing among ".dtbauto" devicetree candidates: by the firmware's devicetree, or by
// matching the machine's computer hardware IDs (CHIDs, name-based UUIDs over SMBIOS
// strings) against the image's ".hwids" records.

#include <stddef.h>
#include <stdint.h>

#include "boot/pe.h"
#include "efi/types.h"
#include "korvane/byte_view.h"

// One ".hwids" record, as the section holds it.
struct [[gnu::packed]] hwids_record {
    uint32_t descriptor;
    EFI_GUID chid;
    uint32_t reserved;           // not interpreted
    uint32_t compatible_offset;  // from the start of ".hwids"; 0: none
};
static_assert(sizeof(hwids_record) == 28);

inline constexpr uint32_t HWIDS_DESCRIPTOR_DEVICETREE = 0x1000001C;
inline constexpr uint32_t HWIDS_DESCRIPTOR_END = 0;

// The SMBIOS strings CHIDs are made of; the index is the field's bit in a CHID mask.
enum chid_smbios_field_index {
    CHID_SMBIOS_MANUFACTURER,
    CHID_SMBIOS_FAMILY,
    CHID_SMBIOS_PRODUCT_NAME,
    CHID_SMBIOS_PRODUCT_SKU,
    CHID_SMBIOS_BASEBOARD_MANUFACTURER,
    CHID_SMBIOS_BASEBOARD_PRODUCT,
    _CHID_SMBIOS_FIELDS_MAX,
};
inline constexpr size_t CHID_TYPES_MAX = 15;

// A new pool UCS-2 text of an SMBIOS string as CHIDs hash it: leading blanks and the
// zeros right after them skipped, trailing blanks dropped; empty for NULL.
char16_t* chid_smbios_field(const char* smbios_string);

// CHIDs 0 to 14 over the six field texts (each non-NULL); a CHID whose mask is 0 stays
// all-zero.
void chid_calculate(const char16_t* const fields[_CHID_SMBIOS_FIELDS_MAX], EFI_GUID ret[CHID_TYPES_MAX]);

// The SMBIOS strings are looked up once; a new firmware (a host test's) needs them again.
void chid_smbios_cache_reset();

// The first ".hwids" record, in CHID match order, that carries one of this machine's
// CHIDs. Logs and returns EFI_UNSUPPORTED for a record of unknown kind, EFI_NOT_FOUND
// when nothing matches.
EFI_STATUS chid_match(ByteView hwids, const hwids_record** ret);

// The ".hwids" record that fits this machine, for the ".dtbauto" candidates of a section
// table; *ret_device stays NULL when none is chosen (and always when the firmware has a
// devicetree of its own).
void hwids_choose_record(const pe_section_header* table, size_t n_table, ByteView image,
                         const hwids_record** ret_device, ByteView* ret_hwids);

// Whether a ".dtbauto" candidate (header `section_index` of the table searched) fits the
// machine: its compatible string equals the firmware devicetree's, or else the chosen
// record's.
bool pe_use_this_dtb(ByteView dtb, size_t section_index, const hwids_record* device, ByteView hwids);
