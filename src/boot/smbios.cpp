/*
 * Finds the firmware's SMBIOS structure table through an entry point in the configuration tables
 * and walks it for structures and their strings. The 64-bit entry point is tried first, the 32-bit
 * one when that gives no table pointer. A structure is a formatted area followed by a set of
 * NUL-terminated strings, so a walk has to step over both to reach the next one. The number of
 * bytes left up to the table's end travels with a structure's pointer, because the string lookups
 * use it as their bound. Nothing is cached: a search locates the table again and starts from its
 * first byte.
 */
#include "boot/smbios.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/efi-string.h"
#include "boot/util.h"
#include "efi/guids.h"

namespace {

constexpr size_t ENTRY64_LENGTH_MAX = sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT);
constexpr size_t ENTRY32_LENGTH_MAX = sizeof(SMBIOS_TABLE_ENTRY_POINT);
constexpr size_t OEM_STRINGS_FIRST = 5;  // header and the Count byte

bool anchor_is(ByteView entry, const char* anchor, size_t n)
{
    if (!entry.has(0, n))
        return false;
    for (size_t i = 0; i < n; i++)
        if (entry.data[i] != static_cast<uint8_t>(anchor[i]))
            return false;
    return true;
}

ByteView table_from_entry64()
{
    const void* p = find_configuration_table(SMBIOS3_TABLE_GUID);
    if (!p)
        return {};
    ByteView entry(p, ENTRY64_LENGTH_MAX);
    uint8_t length = 0;
    uint32_t size = 0;
    uint64_t address = 0;
    // The anchor is compared before any field is used, and a length above the size of the
    // structure declared here rejects the entry point.
    if (!anchor_is(entry, "_SM3_", 5) || !entry.read(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, EntryPointLength), &length) ||
        length > ENTRY64_LENGTH_MAX || !entry.read(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, TableMaximumSize), &size) ||
        !entry.read(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress), &address))
        return {};
    // The 64-bit entry point gives a maximum size, not the exact one, so a walk relies on the
    // end-of-table structure to stop before this bound.
    return ByteView(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), size);
}

ByteView table_from_entry32()
{
    const void* p = find_configuration_table(SMBIOS_TABLE_GUID);
    if (!p)
        return {};
    ByteView entry(p, ENTRY32_LENGTH_MAX);
    uint8_t length = 0;
    uint16_t size = 0;
    uint32_t address = 0;
    if (!anchor_is(entry, "_SM_", 4) || !entry.read(offsetof(SMBIOS_TABLE_ENTRY_POINT, EntryPointLength), &length) ||
        length > ENTRY32_LENGTH_MAX || !entry.read(offsetof(SMBIOS_TABLE_ENTRY_POINT, TableLength), &size) ||
        !entry.read(offsetof(SMBIOS_TABLE_ENTRY_POINT, TableAddress), &address))
        return {};
    return ByteView(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), size);
}

// The length of the NUL-terminated string at `off`, or false when no NUL follows inside
// the view.
bool string_at(ByteView v, size_t off, size_t* ret_length)
{
    // An offset at or past the end skips the loop and gives false, so callers may pass one without
    // checking it first.
    for (size_t i = off; i < v.size; i++)
        if (v.data[i] == 0) {
            *ret_length = i - off;
            return true;
        }
    return false;
}

// The offset after the string set that starts at `off`; false when the set does not end
// inside the view, or ends exactly at its end (no room for another structure).
bool skip_string_set(ByteView v, size_t off, size_t* ret_next)
{
    if (off >= v.size)
        return false;
    // A structure without strings still ends in two NULs: with both at offset 10, the next
    // structure starts at 12.
    if (v.has(off, 2) && v.data[off] == 0 && v.data[off + 1] == 0) {
        *ret_next = off + 2;
        return true;
    }
    // Each round steps over one string and its NUL; a NUL found right there closes the set. For
    // "ab", NUL, "c", NUL, NUL at offset 0 of a longer view, off goes from 0 to 3 to 5, and the
    // next structure is at 6.
    for (;;) {
        size_t length;
        if (!string_at(v, off, &length))
            return false;
        off += length + 1;
        if (off >= v.size)
            return false;
        if (v.data[off] == 0) {
            off++;
            if (off >= v.size)
                return false;
            *ret_next = off;
            return true;
        }
    }
}

}  // namespace

ByteView smbios_structure_table()
{
    ByteView table = table_from_entry64();
    // A zero table address in the 64-bit entry point also leads here, since only the pointer is
    // tested.
    if (!table.data)
        table = table_from_entry32();
    return table.data ? table : ByteView{};
}

const EFI_SMBIOS_TABLE_HEADER* smbios_table_find(uint8_t type, size_t min_length, size_t* ret_left)
{
    ASSERT(ret_left);
    *ret_left = 0;
    ByteView table = smbios_structure_table();

    // The step is in skip_string_set, which writes off only on success and moves it forward by at
    // least two bytes, so even a zero length byte cannot stall the walk.
    for (size_t off = 0; table.has(off, sizeof(EFI_SMBIOS_TABLE_HEADER));) {
        uint8_t this_type = table.data[off], length = table.data[off + 1];
        size_t left = table.size - off;
        // The end marker is tested before the wanted type, so a search for that type itself gives
        // nullptr.
        if (this_type == SMBIOS_TYPE_END_OF_TABLE || left < length)
            return nullptr;
        if (this_type == type) {
            if (length < min_length)
                return nullptr;
            *ret_left = left;
            return reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER*>(table.data + off);
        }
        if (!skip_string_set(table, off + length, &off))
            return nullptr;
    }
    return nullptr;
}

const char* smbios_get_string(const EFI_SMBIOS_TABLE_HEADER* structure, size_t n, size_t left)
{
    ASSERT(structure);
    ASSERT(left >= structure->Length);
    if (n == 0)
        return nullptr;

    ByteView v(structure, left);
    // The string set starts right after the formatted area. With Length 8 and the strings "A" and
    // "BC", n = 2 is found at offset 8 + 1 + 1 = 10; n = 3 meets the closing NUL at 13 and gives
    // nullptr.
    for (size_t off = structure->Length, i = 1;; i++) {
        size_t length;
        if (!string_at(v, off, &length) || length == 0)
            return nullptr;
        if (i == n)
            return reinterpret_cast<const char*>(v.data + off);
        off += length + 1;
    }
}

const char* smbios_find_oem_string(const char* key)
{
    ASSERT(key);
    size_t left;
    const auto* structure = smbios_table_find(SMBIOS_TYPE_OEM_STRINGS, OEM_STRINGS_FIRST, &left);
    if (!structure)
        return nullptr;

    // The strings from the first one to the end of the table; the Count byte is not used.
    ByteView strings = ByteView(structure, left).sub(OEM_STRINGS_FIRST, left - structure->Length);
    size_t key_length = strlen8(key);
    for (size_t off = 0;;) {
        size_t length;
        if (!string_at(strings, off, &length) || length == 0)
            return nullptr;
        const char* s = reinterpret_cast<const char*>(strings.data + off);
        // The string must be longer than the key before s[key_length] is looked at. For the key
        // "a", "a=1" gives "1" and "a=" gives an empty string, while "ab=1" fails on the '=' test.
        if (length > key_length && str8_compare_n(s, key, key_length) == 0 && s[key_length] == '=')
            return s + key_length + 1;
        off += length + 1;
    }
}
