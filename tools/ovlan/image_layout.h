// Where things lie in an ovlan image file. A file offset equals the PE
// relative virtual address; the protected-mode part is linked at 0 and
// placed at file offset 0x5000.
#pragma once

#include <bootproto/boot_params.h>
#include <cstddef>
#include <cstdint>

namespace ovlan::layout {

// Real-mode part: boot sector and setup sectors.
inline constexpr uint32_t sector_size = 512;
inline constexpr uint32_t real_mode_size = 0x5000;
inline constexpr uint32_t pm_start = real_mode_size;
// The boot sector is not counted: 0x5000 / 512 is 40 sectors, less one is 39.
inline constexpr uint8_t setup_sects = real_mode_size / sector_size - 1;

inline constexpr size_t dos_signature_at = 0x00;
inline constexpr size_t dos_magic_at = 0x38;
inline constexpr uint32_t dos_magic = 0x818223CD;
// The DOS header field at 0x3C holds the file offset of the PE signature. The headers then follow
// without gaps: 0x40 plus 4 signature bytes is 0x44, plus the 20-byte COFF header is 0x58, plus
// optional_size is 0xF8. Resizing one moves all that follow.
inline constexpr size_t dos_lfanew_at = 0x3C;
inline constexpr uint32_t pe_signature_at = 0x40;
inline constexpr size_t coff_at = 0x44;
inline constexpr size_t optional_at = 0x58;
// The 112 bytes before the data directories plus six directories of 8 bytes make 160, so this must
// change together with directory_count.
inline constexpr size_t optional_size = 0xA0;
inline constexpr size_t section_table_at = 0xF8;
inline constexpr size_t section_header_size = 40;
inline constexpr size_t section_count = 4;
// 0xF8 plus 4 * 40 is 0x198. The table must end before the setup header begins, which limits how
// many sections can be added.
inline constexpr size_t section_table_end = section_table_at + section_count * section_header_size;
inline constexpr uint8_t header_filler = 0xFF;
inline constexpr size_t setup_header_at = SETUP_HEADER_OFFSET;
// Taken from the struct, so the end of the header and the start of the setup code move if the
// struct grows.
inline constexpr size_t setup_header_end = setup_header_at + sizeof(setup_header);
inline constexpr size_t setup_code_at = setup_header_end;
// The builder stores the address of the 32-bit compat entry 4 bytes into this table.
inline constexpr size_t compat_table_at = 0x4000;
inline constexpr size_t compat_table_size = 0x20;
inline constexpr size_t kernel_release_at = 0x4500;
// The field spans 0x60 bytes: at most 95 characters and the NUL.
inline constexpr size_t kernel_release_end = 0x4560;
inline constexpr size_t setup_signature_at = 0x4678;
inline constexpr uint32_t setup_signature = 0x5A5AAA55;
inline constexpr size_t setup_zero_at = 0x4680;

// COFF file header fields, from coff_at.
namespace coff {
inline constexpr size_t machine = 0, number_of_sections = 2, time_date_stamp = 4, pointer_to_symbol_table = 8,
                        number_of_symbols = 12, size_of_optional_header = 16, characteristics = 18;
}

// PE32+ optional header fields, from optional_at.
namespace opt {
// PE32+ has an 8-byte image_base at 24 and no base_of_data, so these offsets do not fit the 32-bit
// PE32 form.
inline constexpr size_t magic = 0, major_linker = 2, minor_linker = 3, size_of_code = 4, size_of_initialized_data = 8,
                        size_of_uninitialized_data = 12, address_of_entry_point = 16, base_of_code = 20,
                        image_base = 24, section_alignment = 32, file_alignment = 36, major_os_version = 40,
                        minor_os_version = 42, major_image_version = 44, minor_image_version = 46,
                        major_subsystem_version = 48, minor_subsystem_version = 50, win32_version_value = 52,
                        size_of_image = 56, size_of_headers = 60, checksum = 64, subsystem = 68,
                        dll_characteristics = 70, size_of_stack_reserve = 72, size_of_stack_commit = 80,
                        size_of_heap_reserve = 88, size_of_heap_commit = 96, loader_flags = 104,
                        number_of_rva_and_sizes = 108, data_directories = 112;
inline constexpr uint32_t directory_count = 6;
}

// Section header fields, from the header's start.
namespace sec {
inline constexpr size_t name = 0, virtual_size = 8, virtual_address = 12, size_of_raw_data = 16,
                        pointer_to_raw_data = 20, pointer_to_relocations = 24, pointer_to_linenumbers = 28,
                        number_of_relocations = 32, number_of_linenumbers = 34, characteristics = 36;
// Indexes into the section table, not byte offsets: the text header lies at 0xF8 + 2 * 40 = 0x148
// and the data header at 0x170.
inline constexpr size_t setup = 0, compat = 1, text = 2, data = 3;
}

inline constexpr uint16_t machine_amd64 = 0x8664;
inline constexpr uint16_t machine_i386 = 0x014C;
inline constexpr uint16_t coff_characteristics = 0x0206;
inline constexpr uint16_t pe32_plus_magic = 0x20B;
// Memory positions are rounded to this and file positions to the smaller file_alignment. File
// offsets can still equal addresses because the data section starts at the same value in both.
inline constexpr uint32_t section_alignment = 0x1000;
inline constexpr uint32_t file_alignment = 0x200;
inline constexpr uint32_t size_of_headers = 0x1000;
inline constexpr uint16_t major_image_version = 3;
inline constexpr uint16_t subsystem_efi_application = 10;
inline constexpr uint16_t dll_nx_compatible = 0x0100;
inline constexpr uint32_t scn_readonly_data = 0x42000040;  // initialised data, discardable, readable
inline constexpr uint32_t scn_code = 0x60000020;           // code, executable, readable
inline constexpr uint32_t scn_data = 0xC0000040;           // initialised data, readable, writable

// Setup header values that do not depend on the build.
inline constexpr uint16_t root_flags = 1;
inline constexpr uint16_t vid_mode_normal = 0xFFFF;
inline constexpr uint8_t jump_opcode = 0xEB;
// The major version is in the high byte and the minor in the low byte, so this is protocol 2.15.
inline constexpr uint16_t boot_protocol_version = 0x020F;
inline constexpr uint16_t start_sys_seg = 0x1000;
// The boot protocol stores this pointer less 0x200: the field holds 0x4300, and a reader adds
// 0x200 to reach the text at 0x4500.
inline constexpr uint16_t kernel_version = kernel_release_at - 0x200;
inline constexpr uint16_t setup_move_size = 0x8000;
inline constexpr uint32_t code32_start = 0x100000;
// Also stored less 0x200, so the heap ends at 0x5E00 from the start of the real-mode code.
inline constexpr uint16_t heap_end_ptr = 0x5C00;
inline constexpr uint32_t initrd_addr_max = 0x7FFFFFFF;
inline constexpr uint32_t kernel_alignment = 0x200000;
// A power of two: 1 << 21 is 0x200000, the same as kernel_alignment. If one changes, check the
// other.
inline constexpr uint8_t min_alignment = 21;
// The two handover bits promise a 32-bit and a 64-bit EFI handover entry, so both must exist in
// the protected-mode part.
inline constexpr uint16_t xloadflags = XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G | XLF_EFI_HANDOVER_32 |
                                       XLF_EFI_HANDOVER_64 | XLF_EFI_KEXEC | XLF_5LEVEL | XLF_5LEVEL_ENABLED;
// The limit leaves out the terminating NUL: 2047 characters need a buffer of 2048 bytes.
inline constexpr uint32_t cmdline_size = 0x7FF;
// 16 MiB, a multiple of kernel_alignment as a load address has to be.
inline constexpr uint64_t pref_address = 0x1000000;

// The protected-mode part, relative to _head.
inline constexpr uint64_t boot_entry_64_at = 0x200;
// The header field handover_offset names the 32-bit entry, and a 64-bit loader adds 0x200 to it,
// so the two entries must keep this distance.
inline constexpr uint64_t handover_64_distance = 0x200;
inline constexpr uint64_t boot_stack_size = 0x4000;
inline constexpr uint64_t page_table_area_size = 0x20000;
inline constexpr uint64_t spare_top_table_size = 0x1000;
inline constexpr uint32_t kernel_info_setup_type_max = SETUP_INDIRECT | 10;

} // namespace ovlan::layout

// File offset (and boot_params offset) of a setup header field.
#define OVLAN_HDR(field) offsetof(struct boot_params, hdr.field)
