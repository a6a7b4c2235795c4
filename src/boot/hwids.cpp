/*
 * Decides which embedded devicetree blob suits the machine. Strings from the SMBIOS tables are
 * cleaned up and hashed in several combinations into hardware IDs (CHIDs), which are looked up in
 * the image's ".hwids" records. The record found and its section go together to the test of each
 * candidate blob, which compares compatible strings. A devicetree supplied by the firmware takes
 * precedence and makes the lookup unnecessary. The SMBIOS string pointers are cached across calls
 * until they are reset.
 */
#include "boot/hwids.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/efi-string.h"
#include "boot/fdt.h"
#include "boot/log.h"
#include "boot/ownership.h"
#include "boot/smbios.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "efi/protocols/smbios.h"
#include "fundamental/sha1-fundamental.h"

namespace {

constexpr uint8_t CHID_NAMESPACE[16] = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d};

// Indexed by CHID type; bit k selects field k of chid_field_sources. For example, 0x33 takes
// fields 0, 1, 4 and 5. A mask of 0 means the type is not computed and its GUID stays zero.
constexpr uint8_t chid_field_masks[CHID_TYPES_MAX] = {
    0, 0, 0, 0x3F, 0x0F, 0x07, 0x39, 0x09, 0x35, 0x05, 0x33, 0x03, 0, 0x31, 0,
};

// Most specific first; CHID 13 is computed but never tried.
constexpr uint8_t chid_match_order[] = {3, 6, 8, 10, 4, 5, 7, 9, 11};

constexpr uint8_t SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr uint8_t SMBIOS_TYPE_BASEBOARD_INFORMATION = 2;
// Long enough to hold the string number at offset 0x1A, the furthest one read from this structure.
constexpr size_t SYSTEM_INFORMATION_MIN_LENGTH = 0x1B;
constexpr size_t BASEBOARD_INFORMATION_MIN_LENGTH = 8;

// Where each field's string number lies in its structure.
constexpr struct {
    uint8_t type;
    uint8_t offset;
} chid_field_sources[_CHID_SMBIOS_FIELDS_MAX] = {
    {SMBIOS_TYPE_SYSTEM_INFORMATION, 0x04},     {SMBIOS_TYPE_SYSTEM_INFORMATION, 0x1A},
    {SMBIOS_TYPE_SYSTEM_INFORMATION, 0x05},     {SMBIOS_TYPE_SYSTEM_INFORMATION, 0x19},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, 0x04},  {SMBIOS_TYPE_BASEBOARD_INFORMATION, 0x05},
};

// Pointers into the firmware's SMBIOS table, looked up at the first CHID computation.
struct {
    bool filled;
    const char* fields[_CHID_SMBIOS_FIELDS_MAX];
} chid_smbios_cache;

// Looks up each structure once and stores pointers to its strings. Fields of a structure that is
// not found stay NULL and later become empty text.
void chid_smbios_cache_fill()
{
    if (chid_smbios_cache.filled)
        return;
    constexpr struct {
        uint8_t type;
        size_t min_length;
    } structures[] = {
        {SMBIOS_TYPE_SYSTEM_INFORMATION, SYSTEM_INFORMATION_MIN_LENGTH},
        {SMBIOS_TYPE_BASEBOARD_INFORMATION, BASEBOARD_INFORMATION_MIN_LENGTH},
    };
    for (const auto& [type, min_length] : structures) {
        size_t left;
        const EFI_SMBIOS_TABLE_HEADER* s = smbios_table_find(type, min_length, &left);
        if (!s)
            continue;
        // Covers only the fixed part of the structure, where the string numbers lie; the strings
        // themselves follow it.
        ByteView formatted(s, s->Length);
        for (size_t i = 0; i < _CHID_SMBIOS_FIELDS_MAX; i++) {
            uint8_t number;
            if (chid_field_sources[i].type == type && formatted.read(chid_field_sources[i].offset, &number))
                chid_smbios_cache.fields[i] = smbios_get_string(s, number, left);
        }
    }
    // Set even when a structure was missing, so the tables are not searched again on the next
    // call.
    chid_smbios_cache.filled = true;
}

// Feeds each unit low byte first, so "A" is hashed as 41 00. The final NUL is left out.
void hash_ucs2(sha1_ctx* ctx, const char16_t* text)
{
    for (; *text; text++) {
        uint8_t unit[2] = {static_cast<uint8_t>(*text), static_cast<uint8_t>(*text >> 8)};
        sha1_process_bytes(unit, sizeof unit, ctx);
    }
}

// Makes a name-based GUID from the first 16 digest bytes and changes d in place. The bit patterns
// keep part of the hash: 0xAB at d[6] becomes 0x5B, and 0xFF at d[8] becomes 0xBF.
EFI_GUID chid_from_digest(uint8_t d[SHA1_DIGEST_SIZE])
{
    d[6] = 0x50 | (d[6] & 0x0F);  // version 5
    d[8] = 0x80 | (d[8] & 0x3F);  // RFC 4122 variant
    EFI_GUID g{};
    // The digest is read high byte first, so 12 34 56 78 gives Data1 = 0x12345678.
    g.Data1 = uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
    g.Data2 = static_cast<uint16_t>(d[4] << 8 | d[5]);
    g.Data3 = static_cast<uint16_t>(d[6] << 8 | d[7]);
    for (size_t i = 0; i < 8; i++)
        g.Data4[i] = d[8 + i];
    return g;
}

// The NUL-terminated string a record names inside ".hwids", or NULL.
const char* record_compatible(ByteView hwids, const hwids_record* device)
{
    // An offset of 0 means that the record names no string. Offsets count from the start of the
    // section.
    if (device->descriptor != HWIDS_DESCRIPTOR_DEVICETREE || device->compatible_offset == 0 ||
        device->compatible_offset >= hwids.size)
        return nullptr;
    // The string is handed out only if its NUL lies inside the section, since the later comparison
    // has no length to stop at.
    for (size_t i = device->compatible_offset; i < hwids.size; i++)
        if (hwids.data[i] == 0)
            return reinterpret_cast<const char*>(hwids.data + device->compatible_offset);
    return nullptr;
}

// The firmware's devicetree, as far as its header's totalsize reaches; empty when there is
// none.
ByteView firmware_devicetree()
{
    const void* table = find_configuration_table(EFI_DTB_TABLE_GUID);
    if (!table)
        return {};
    uint32_t magic, totalsize;
    ByteView header(table, 8);
    // The magic is tested before totalsize is used, because the table comes with no size of its
    // own.
    if (!header.read_be(0, &magic) || magic != FDT_MAGIC || !header.read_be(4, &totalsize))
        return {};
    uintptr_t end;
    if (add_overflows(reinterpret_cast<uintptr_t>(table), totalsize, &end))
        return {};
    return ByteView(table, totalsize);
}

}  // namespace

// Strips leading spaces, then leading zeros, then trailing spaces: "  007 X " becomes "7 X". The
// result is a new pool string that the caller frees, and missing input gives empty text.
char16_t* chid_smbios_field(const char* smbios_string)
{
    if (!smbios_string)
        return str16_dup(u"");
    size_t start = 0, end = strlen8(smbios_string);
    // Neither this loop nor the next passes the end of the string, as the NUL is neither a space
    // nor a zero.
    while (smbios_string[start] == ' ')
        start++;
    while (smbios_string[start] == '0')
        start++;
    while (end > start && smbios_string[end - 1] == ' ')
        end--;
    // Handled here because the conversion returns NULL for a length of 0, and chid_calculate
    // asserts that its fields are not NULL.
    if (end == start)
        return str16_dup(u"");
    return utf8_to_str16_dup(smbios_string + start, end - start);
}

// Computes each CHID as a hash of the namespace followed by the selected texts, in field order.
// Selected fields must not be NULL; unselected ones are not looked at.
void chid_calculate(const char16_t* const fields[_CHID_SMBIOS_FIELDS_MAX], EFI_GUID ret[CHID_TYPES_MAX])
{
    for (size_t i = 0; i < CHID_TYPES_MAX; i++) {
        ret[i] = EFI_GUID{};
        if (chid_field_masks[i] == 0)
            continue;
        sha1_ctx ctx;
        sha1_init(&ctx);
        sha1_process_bytes(CHID_NAMESPACE, sizeof CHID_NAMESPACE, &ctx);
        for (size_t field = 0; field < _CHID_SMBIOS_FIELDS_MAX; field++) {
            if (!(chid_field_masks[i] & (1u << field)))
                continue;
            ASSERT(fields[field]);
            // The manufacturer has no separator in front, every other field does. An empty field
            // still adds its "&", so it hashes differently from a field that is not selected.
            if (field != CHID_SMBIOS_MANUFACTURER)
                hash_ucs2(&ctx, u"&");
            hash_ucs2(&ctx, fields[field]);
        }
        uint8_t digest[SHA1_DIGEST_SIZE];
        sha1_final(&ctx, digest);
        mem_fill(&ctx, 0, sizeof ctx);
        ret[i] = chid_from_digest(digest);
    }
}

void chid_smbios_cache_reset()
{
    // Clears the filled flag with the pointers, so the next match reads the SMBIOS tables again.
    chid_smbios_cache = {};
}

// Returns a pointer into hwids, so the section must outlive the record. *ret is written only on
// success.
EFI_STATUS chid_match(ByteView hwids, const hwids_record** ret)
{
    ASSERT(ret);
    chid_smbios_cache_fill();
    PoolPtr<char16_t> texts[_CHID_SMBIOS_FIELDS_MAX];
    const char16_t* fields[_CHID_SMBIOS_FIELDS_MAX];
    for (size_t i = 0; i < _CHID_SMBIOS_FIELDS_MAX; i++) {
        texts[i].reset(chid_smbios_field(chid_smbios_cache.fields[i]));
        fields[i] = texts[i].get();
    }
    EFI_GUID chids[CHID_TYPES_MAX];
    chid_calculate(fields, chids);

    // A record is examined only when another record's worth of bytes follows it.
    const auto* records = reinterpret_cast<const hwids_record*>(hwids.data);
    size_t n = 0;
    // First counts the usable records. In a section of exactly three records' size, end passes at
    // one and two, so n becomes 2.
    for (size_t end = sizeof(hwids_record); end < hwids.size; end += sizeof(hwids_record), n++) {
        uint32_t descriptor = records[n].descriptor;
        if (descriptor == HWIDS_DESCRIPTOR_END)
            break;
        // An unknown kind of record gives up the whole match, even if an earlier record would have
        // fitted.
        if (descriptor != HWIDS_DESCRIPTOR_DEVICETREE)
            return log_error_status(EFI_UNSUPPORTED, "HWID matching failed, no DT blob will be selected: %m");
    }

    // The types form the outer loop, so a more specific CHID wins wherever its record stands in
    // the section.
    for (uint8_t type : chid_match_order)
        for (size_t i = 0; i < n; i++)
            if (records[i].chid == chids[type]) {
                *ret = &records[i];
                return EFI_SUCCESS;
            }
    log_notice("HWID matching failed, no DT blob will be selected.");
    return EFI_NOT_FOUND;
}

void hwids_choose_record(const pe_section_header* table, size_t n_table, ByteView image,
                         const hwids_record** ret_device, ByteView* ret_hwids)
{
    *ret_device = nullptr;
    *ret_hwids = ByteView{};
    // With a firmware devicetree present, its own compatible string picks the blob, so no record
    // is needed.
    if (find_configuration_table(EFI_DTB_TABLE_GUID))
        return;

    const char* const names[] = {unified_sections[UNIFIED_SECTION_HWIDS], nullptr};
    pe_section_vector hwids_section[2] = {};
    pe_locate_sections_internal(table, n_table, names, image, nullptr, ByteView{}, hwids_section);
    // Size 0 means the image has no ".hwids" section; both results then stay empty.
    if (hwids_section[0].memory_size == 0)
        return;
    ByteView hwids = image.sub(hwids_section[0].memory_offset, hwids_section[0].memory_size);
    const hwids_record* device;
    if (chid_match(hwids, &device) != EFI_SUCCESS)
        return;
    *ret_device = device;
    *ret_hwids = hwids;
}

// Tests one candidate blob. hwids must be the section that device was found in, since the record
// holds only an offset into it.
bool pe_use_this_dtb(ByteView dtb, size_t section_index, const hwids_record* device, ByteView hwids)
{
    ASSERT(dtb.data);

    ByteView firmware = firmware_devicetree();
    if (firmware.data) {
        ByteView compatible = devicetree_get_compatible(firmware);
        // This result is final: a blob that does not fit the firmware's string is refused without
        // trying the record. The value ends with a NUL, so it can be passed as a string, of which
        // the first entry counts.
        if (compatible.data)
            return devicetree_match_by_compatible(dtb, reinterpret_cast<const char*>(compatible.data)) == EFI_SUCCESS;
    }

    if (!device)
        return false;
    const char* compatible = record_compatible(hwids, device);
    if (!compatible)
        return false;
    EFI_STATUS err = devicetree_match_by_compatible(dtb, compatible);
    // Only a malformed blob is logged; one made for other hardware is an ordinary mismatch.
    if (err == EFI_INVALID_PARAMETER)
        log_error("Found bad DT blob in PE section %zu", section_index);
    return err == EFI_SUCCESS;
}
