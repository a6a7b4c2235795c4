#pragma once
// PE images in memory: recognising them, searching their section tables, the profiles
// that ".profile" sections open, and the stub's table of its own payload sections.
//
// Every read goes through a ByteView of the image: the loaded image's ImageSize for the
// stub and for addons, the buffer's length for the kernel image. A section table that
// does not fit in the image makes the image invalid; a section whose contents do not fit
// is passed over as if it were absent.

#include <stddef.h>
#include <stdint.h>

#include "efi/protocols/loaded_image.h"
#include "efi/status.h"
#include "korvane/byte_view.h"
#include "korvane/unified_sections.h"

inline constexpr uint16_t PE_MACHINE_UNKNOWN = 0;
inline constexpr uint16_t PE_MACHINE_X64 = 0x8664;
inline constexpr uint16_t PE_MACHINE_I386 = 0x014C;

struct [[gnu::packed]] pe_section_header {
    uint8_t Name[8];
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};
static_assert(sizeof(pe_section_header) == 40);

// One looked-up section; memory_size 0 means "not found".
struct pe_section_vector {
    uint64_t memory_size;    // VirtualSize
    uint64_t memory_offset;  // VirtualAddress
    uint64_t file_size;      // min(VirtualSize, SizeOfRawData)
    uint64_t file_offset;    // PointerToRawData
};

// The headers of a PE image that the stub reads.
struct pe_image_headers {
    uint32_t pe_offset;
    uint16_t machine;
    uint16_t number_of_sections;
    uint16_t size_of_optional_header;
    uint16_t magic;
};

// Signature and COFF file header; the optional header follows them.
inline constexpr size_t PE_FILE_HEADER_END = 24;

// A field at `offset` in the optional header, only when the optional header, as large as
// SizeOfOptionalHeader says, holds it: a field beyond that lies in the section table.
template <class T>
bool pe_optional_header_read(ByteView image, const pe_image_headers& headers, size_t offset, T* ret)
{
    if (offset > headers.size_of_optional_header || sizeof(T) > headers.size_of_optional_header - offset)
        return false;
    return image.read(size_t{headers.pe_offset} + PE_FILE_HEADER_END + offset, ret);
}

// Signature "PE\0\0" at pe_offset, machine x86-64 (or 0 with allow_compatibility), at
// least one section, an optional header that holds its magic, magic 0x10B or 0x20B.
bool verify_pe(ByteView image, uint32_t pe_offset, bool allow_compatibility, pe_image_headers* ret = nullptr);

// "MZ", e_lfanew of at least 64, verify_pe, and a section table that lies inside the
// image. false when any of these fails.
bool pe_section_table_from_image(ByteView image, bool allow_compatibility, const pe_section_header** ret_table,
                                 size_t* ret_n, pe_image_headers* ret_headers = nullptr);
// The same without compatibility: the stub's own image and addons.
bool pe_section_table_from_base(ByteView image, const pe_section_header** ret_table, size_t* ret_n);

// Whether an 8-byte section name field holds name (up to a NUL or all 8 bytes).
bool pe_section_name_equal(const uint8_t field[8], const char* name);

// Fills entry i of sections for each name i of the NULL-terminated names found in the
// table; entries of names not found are left as they were.
void pe_locate_sections(const pe_section_header* table, size_t n_table, const char* const* names, ByteView image,
                        pe_section_vector* sections);

struct hwids_record;
void pe_locate_sections_internal(const pe_section_header* table, size_t n_table, const char* const* names,
                                 ByteView image, const hwids_record* device, ByteView hwids,
                                 pe_section_vector* sections);

// Number of headers of the profile starting at table[0] (a ".profile" header).
size_t pe_section_table_find_profile_length(const pe_section_header* table, size_t n_table);

// The unified sections of the base part (profile UINT32_MAX) or of profile `profile`;
// EFI_NOT_FOUND when there is no such part.
EFI_STATUS pe_locate_profile_sections(const pe_section_header* table, size_t n_table, uint32_t profile, ByteView image,
                                      pe_section_vector* sections);

// Sections of a PE image in memory (addons); EFI_LOAD_ERROR when it is not one.
EFI_STATUS pe_memory_locate_sections(ByteView image, const char* const* names, pe_section_vector* sections);

// The stub's own unified sections: the base part with the profile over it. Logs and
// returns the failure.
EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t profile,
                         pe_section_vector sections[_UNIFIED_SECTION_MAX + 1]);

// The loaded image as a view, and the contents of one of its found sections.
ByteView loaded_image_view(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image);
ByteView pe_section_view(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector& section);

// A pool copy of a section's bytes up to the first NUL (at most its size), or NULL when
// the section was not found.
char* pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector& section);
// The same section's bytes as UTF-8, converted to a new pool UCS-2 string; NULL when the
// section was not found.
char16_t* pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const pe_section_vector& section);
