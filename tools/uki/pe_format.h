// PE/COFF field offsets and values the assembler reads and writes (PE32+).
#pragma once

#include <cstddef>
#include <cstdint>

namespace uki::pe {

// The four bytes here are the last of the 64-byte DOS header (0x3C + 4 = 64), so checking that
// size is enough to read them.
inline constexpr size_t dos_lfanew = 0x3C;
inline constexpr size_t dos_header_size = 64;

// COFF file header, from the "PE\0\0" signature.
inline constexpr size_t coff_machine = 4;
inline constexpr size_t coff_number_of_sections = 6;
inline constexpr size_t coff_size_of_optional_header = 20;
inline constexpr size_t coff_characteristics = 22;
// 4 signature bytes plus the 20-byte COFF header.
inline constexpr size_t optional_header = 24;

// PE32+ optional header, from its start.
inline constexpr size_t opt_magic = 0;
inline constexpr size_t opt_size_of_initialized_data = 8;
inline constexpr size_t opt_section_alignment = 32;
inline constexpr size_t opt_file_alignment = 36;
inline constexpr size_t opt_size_of_image = 56;
inline constexpr size_t opt_size_of_headers = 60;
inline constexpr size_t opt_checksum = 64;
inline constexpr size_t opt_subsystem = 68;
inline constexpr size_t opt_number_of_rva_and_sizes = 108;
// Follows the 4-byte directory count at 108, so an optional header of at least 112 bytes holds all
// the fixed fields above.
inline constexpr size_t opt_data_directories = 112;
// A 4-byte address, then a 4-byte size.
inline constexpr size_t data_directory_size = 8;
// An index, not an offset: the entry starts at 112 + 4 * 8 = 144 in the optional header.
inline constexpr uint32_t dir_certificate_table = 4;

// Section header.
inline constexpr size_t section_header_size = 40;
inline constexpr size_t sec_name = 0;
// Shorter names are padded with zeros; a name of exactly 8 bytes has no terminator.
inline constexpr size_t sec_name_size = 8;
inline constexpr size_t sec_virtual_size = 8;
inline constexpr size_t sec_virtual_address = 12;
inline constexpr size_t sec_size_of_raw_data = 16;
inline constexpr size_t sec_pointer_to_raw_data = 20;
inline constexpr size_t sec_characteristics = 36;

inline constexpr uint16_t machine_x86_64 = 0x8664;
inline constexpr uint16_t file_executable_image = 0x0002;
inline constexpr uint16_t magic_pe32_plus = 0x20B;
inline constexpr uint16_t subsystem_efi_application = 10;
inline constexpr uint32_t scn_cnt_initialized_data = 0x00000040;
inline constexpr uint32_t scn_mem_read = 0x40000000;

} // namespace uki::pe
