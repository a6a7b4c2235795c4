/*
 * Reads PE headers and section tables from an image in memory and turns section names into memory
 * and file ranges. The header checks run first and hand back a table pointer into the image
 * itself, so the image must outlive it. Name lookup then fills a caller's vector array, index for
 * index with the list of names, after choosing a hardware record when ".dtbauto" is among them.
 * For the stub's own image the lookup runs over the base part and then over one profile, into the
 * same array. The view and string helpers take the resulting vectors back to bytes.
 */
#include "boot/pe.h"

#include "boot/assert.h"
#include "boot/efi-string.h"
#include "boot/hwids.h"
#include "boot/log.h"

namespace {

constexpr size_t DOS_HEADER_SIZE = 64;
constexpr size_t DOS_E_LFANEW = 0x3C;
constexpr size_t OPTIONAL_HEADER_MAGIC = 0;
constexpr uint16_t PE_MAGIC_PE32 = 0x10B;
constexpr uint16_t PE_MAGIC_PE32_PLUS = 0x20B;

bool section_fits(ByteView image, const pe_section_header& h)
{
    // The check uses the virtual address and size because the contents are later read from the
    // image as laid out in memory, not at their file offsets.
    return image.has(h.VirtualAddress, h.VirtualSize);
}

void write_vector(pe_section_vector* v, const pe_section_header& h)
{
    v->memory_size = h.VirtualSize;
    v->memory_offset = h.VirtualAddress;
    // Raw data may be padded beyond the contents or be shorter than them: with VirtualSize 0x1200
    // and SizeOfRawData 0x1400 this gives 0x1200, with SizeOfRawData 0x1000 it gives 0x1000.
    v->file_size = h.VirtualSize < h.SizeOfRawData ? h.VirtualSize : h.SizeOfRawData;
    v->file_offset = h.PointerToRawData;
}

bool names_include(const char* const* names, const char* wanted)
{
    for (; *names; names++)
        if (str8_compare_n(*names, wanted, SIZE_MAX) == 0)
            return true;
    return false;
}

bool is_profile_header(const pe_section_header& h)
{
    return pe_section_name_equal(h.Name, unified_sections[UNIFIED_SECTION_PROFILE]);
}

}  // namespace

bool verify_pe(ByteView image, uint32_t pe_offset, bool allow_compatibility, pe_image_headers* ret)
{
    pe_image_headers h{};
    uint32_t signature;
    h.pe_offset = pe_offset;
    // The order matters: pe_optional_header_read bounds the magic by size_of_optional_header, so
    // that field has to be read before it. Widening pe_offset to size_t keeps the additions from
    // wrapping at 32 bits.
    if (!image.read(pe_offset, &signature) || signature != 0x00004550 ||
        !image.read(size_t{pe_offset} + 4, &h.machine) || !image.read(size_t{pe_offset} + 6, &h.number_of_sections) ||
        !image.read(size_t{pe_offset} + 20, &h.size_of_optional_header) ||
        !pe_optional_header_read(image, h, OPTIONAL_HEADER_MAGIC, &h.magic))
        return false;
    if (h.machine != PE_MACHINE_X64 && !(allow_compatibility && h.machine == PE_MACHINE_UNKNOWN))
        return false;
    if (h.number_of_sections == 0 || (h.magic != PE_MAGIC_PE32 && h.magic != PE_MAGIC_PE32_PLUS))
        return false;
    // Written on success alone; after a false return the caller's struct is unchanged.
    if (ret)
        *ret = h;
    return true;
}

bool pe_section_table_from_image(ByteView image, bool allow_compatibility, const pe_section_header** ret_table,
                                 size_t* ret_n, pe_image_headers* ret_headers)
{
    ASSERT(image.data);
    uint32_t pe_offset;
    pe_image_headers h;
    // The size check comes first, so that the two magic bytes can be indexed directly.
    if (!image.has(0, DOS_HEADER_SIZE) || image.data[0] != 'M' || image.data[1] != 'Z' ||
        !image.read(DOS_E_LFANEW, &pe_offset) || pe_offset < DOS_HEADER_SIZE ||
        !verify_pe(image, pe_offset, allow_compatibility, &h))
        return false;

    // The table starts where the optional header ends, by its stated size. With pe_offset 0x80 and
    // an optional header of 0xF0 bytes that is 128 + 24 + 240 = 392; five headers of 40 bytes then
    // need bytes 392 to 591 inside the image.
    size_t table_offset = size_t{pe_offset} + PE_FILE_HEADER_END + h.size_of_optional_header;
    if (!image.has(table_offset, size_t{h.number_of_sections} * sizeof(pe_section_header)))
        return false;
    *ret_table = reinterpret_cast<const pe_section_header*>(image.data + table_offset);
    *ret_n = h.number_of_sections;
    if (ret_headers)
        *ret_headers = h;
    return true;
}

bool pe_section_table_from_base(ByteView image, const pe_section_header** ret_table, size_t* ret_n)
{
    return pe_section_table_from_image(image, false, ret_table, ret_n);
}

bool pe_section_name_equal(const uint8_t field[8], const char* name)
{
    // The limit of 8 matters for names such as ".profile" and ".dtbauto", which fill the field and
    // leave no room for a NUL.
    return str8_compare_n(reinterpret_cast<const char*>(field), name, 8) == 0;
}

void pe_locate_sections_internal(const pe_section_header* table, size_t n_table, const char* const* names,
                                 ByteView image, const hwids_record* device, ByteView hwids,
                                 pe_section_vector* sections)
{
    ASSERT(names);
    ASSERT(sections);
    ASSERT(table || n_table == 0);
    ASSERT(image.data);
    if (n_table == 0)
        return;

    // For each name the first acceptable header in table order wins. One that does not fit in the
    // image is skipped, so a later duplicate can still be taken.
    for (size_t i = 0; names[i]; i++) {
        bool dtbauto = str8_compare_n(names[i], unified_sections[UNIFIED_SECTION_DTBAUTO], SIZE_MAX) == 0;
        for (size_t j = 0; j < n_table; j++) {
            const pe_section_header& h = table[j];
            if (!pe_section_name_equal(h.Name, names[i]) || !section_fits(image, h))
                continue;
            // Several ".dtbauto" sections may be present; those that do not suit the device are
            // passed over until one does. The index j counts from the start of the table passed
            // in, which for a profile is the profile's own header.
            if (dtbauto && !pe_use_this_dtb(image.sub(h.VirtualAddress, h.VirtualSize), j, device, hwids))
                continue;
            write_vector(&sections[i], h);
            break;
        }
    }
}

void pe_locate_sections(const pe_section_header* table, size_t n_table, const char* const* names, ByteView image,
                        pe_section_vector* sections)
{
    ASSERT(names);
    const hwids_record* device = nullptr;
    ByteView hwids{};
    // The hardware record is looked up in the same slice of the table that is searched below, so a
    // profile is matched against its own headers and not those of the base.
    if (names_include(names, unified_sections[UNIFIED_SECTION_DTBAUTO]))
        hwids_choose_record(table, n_table, image, &device, &hwids);
    pe_locate_sections_internal(table, n_table, names, image, device, hwids, sections);
}

size_t pe_section_table_find_profile_length(const pe_section_header* table, size_t n_table)
{
    // Counting starts at 1 because table[0] is the ".profile" header that opens this part and must
    // not end it. For ".profile", ".pcrsig", ".profile" the result is 2. The table must hold at
    // least one header.
    size_t n = 1;
    while (n < n_table && !is_profile_header(table[n]))
        n++;
    return n;
}

EFI_STATUS pe_locate_profile_sections(const pe_section_header* table, size_t n_table, uint32_t profile, ByteView image,
                                      pe_section_vector* sections)
{
    ASSERT(sections);
    ASSERT(table || n_table == 0);
    if (n_table == 0)
        return EFI_NOT_FOUND;

    if (profile == UINT32_MAX) {
        // The base part is whatever precedes the first ".profile". Unlike the profile length, this
        // count starts at 0, so a table that opens with ".profile" has an empty base, which still
        // counts as success and leaves sections untouched.
        size_t n_base = 0;
        while (n_base < n_table && !is_profile_header(table[n_base]))
            n_base++;
        pe_locate_sections(table, n_base, unified_sections, image, sections);
        return EFI_SUCCESS;
    }

    uint32_t seen = 0;
    for (size_t i = 0; i < n_table; i++) {
        if (!is_profile_header(table[i]))
            continue;
        // The comparison sees the count before the increment, so profiles number from 0. With
        // ".profile" headers at 3 and 6, profile 1 skips index 3 (0 != 1) and matches at index 6.
        if (seen++ != profile)
            continue;
        pe_locate_sections(table + i, pe_section_table_find_profile_length(table + i, n_table - i),
                           unified_sections, image, sections);
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS pe_memory_locate_sections(ByteView image, const char* const* names, pe_section_vector* sections)
{
    const pe_section_header* table;
    size_t n;
    if (!pe_section_table_from_base(image, &table, &n))
        return EFI_LOAD_ERROR;
    // The whole table is searched here, with no division into base and profiles.
    pe_locate_sections(table, n, names, image, sections);
    return EFI_SUCCESS;
}

ByteView loaded_image_view(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image)
{
    return ByteView{static_cast<const uint8_t*>(loaded_image->ImageBase), loaded_image->ImageSize};
}

ByteView pe_section_view(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector& section)
{
    // A section that was not found yields an empty view, whose null data the string helpers below
    // turn into a NULL result.
    if (section.memory_size == 0)
        return ByteView{};
    return loaded_image_view(loaded_image).sub(section.memory_offset, section.memory_size);
}

char* pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector& section)
{
    ByteView v = pe_section_view(loaded_image, section);
    if (!v.data)
        return nullptr;
    return str8_dup_n(reinterpret_cast<const char*>(v.data), v.size);
}

char16_t* pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector& section)
{
    ASSERT(loaded_image);
    ByteView v = pe_section_view(loaded_image, section);
    if (!v.data)
        return nullptr;
    return utf8_to_str16_dup(reinterpret_cast<const char*>(v.data), v.size);
}

EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t profile,
                         pe_section_vector sections[_UNIFIED_SECTION_MAX + 1])
{
    ByteView image = loaded_image_view(loaded_image);
    const pe_section_header* table;
    size_t n;
    // The null test has to precede the table lookup, which asserts that the image has data.
    if (!image.data || !pe_section_table_from_base(image, &table, &n))
        return log_error_status(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

    // The base goes first because the profile then overwrites the same array. A profile with its
    // own ".pcrsig" but no ".ovlan" replaces the former and keeps the base's ".ovlan".
    EFI_STATUS err = pe_locate_profile_sections(table, n, UINT32_MAX, image, sections);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Unable to locate embedded base PE sections: %m");

    if (profile != UINT32_MAX) {
        err = pe_locate_profile_sections(table, n, profile, image, sections);
        // Profile 0 may be absent, so an image without any ".profile" header works with its base
        // part alone. A missing profile 1 or higher is an error.
        if (err != EFI_SUCCESS && !(err == EFI_NOT_FOUND && profile == 0))
            return log_error_status(err, "Unable to locate embedded per-profile PE sections: %m");
    }

    // Tested after the overlay, so either part may supply the section. Lookups leave entries of
    // missing names alone, so the array must come in zeroed for this test to mean "not found".
    if (sections[UNIFIED_SECTION_OVLAN].memory_size == 0)
        return log_error_status(EFI_NOT_FOUND, "Image lacks .ovlan section.");
    return EFI_SUCCESS;
}
