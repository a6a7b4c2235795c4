/*
 * Builds the header page of a PE image that has no sections yet, and decides which section names
 * may be added to it. The page is written into the caller's vector, and the returned StubImage
 * describes it with the same numbers, so it can serve as the stub that assemble_uki appends
 * payloads to.
 */
#include "addon_image.h"

#include "host_bytes.h"
#include "pe_format.h"
#include "section_plan.h"

namespace uki {
namespace {

constexpr uint32_t pe_offset = pe::dos_header_size;
// 112 bytes of fixed PE32+ fields plus 16 directories of 8 bytes each.
constexpr uint16_t optional_header_size = 240;  // PE32+ with 16 data directories
constexpr uint32_t section_alignment = 0x1000;
constexpr uint32_t file_alignment = 0x200;
// Room for the header and about ninety section headers.
constexpr uint32_t header_size = 0x1000;
constexpr uint16_t file_large_address_aware = 0x0020;
constexpr uint16_t dll_nx_compatible = 0x0100;
constexpr uint64_t image_base = 0x140000000;

} // namespace

bool addon_section_allowed(std::string_view name)
{
    // Names must match a table entry exactly; whatever is not listed here is refused.
    for (unified_section s : {UNIFIED_SECTION_CMDLINE, UNIFIED_SECTION_INITRD, UNIFIED_SECTION_UCODE,
                              UNIFIED_SECTION_DTB, UNIFIED_SECTION_UNAME, UNIFIED_SECTION_SBAT,
                              UNIFIED_SECTION_DTBAUTO, UNIFIED_SECTION_HWIDS})
        if (name == unified_sections[s])
            return true;
    return false;
}

StubImage addon_base_image(std::vector<uint8_t>* storage)
{
    std::vector<uint8_t>& b = *storage;
    // Zero filling does part of the work: it completes the "PE\0\0" signature and leaves the
    // section count, entry point and data directories empty.
    b.assign(header_size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put_le<uint32_t>(b, pe::dos_lfanew, pe_offset);
    b[pe_offset] = 'P';
    b[pe_offset + 1] = 'E';

    put_le<uint16_t>(b, pe_offset + pe::coff_machine, pe::machine_x86_64);
    put_le<uint16_t>(b, pe_offset + pe::coff_size_of_optional_header, optional_header_size);
    put_le<uint16_t>(b, pe_offset + pe::coff_characteristics, pe::file_executable_image | file_large_address_aware);

    const size_t opt = pe_offset + pe::optional_header;
    put_le<uint16_t>(b, opt + pe::opt_magic, pe::magic_pe32_plus);
    put_le<uint64_t>(b, opt + 24, image_base);
    put_le<uint32_t>(b, opt + pe::opt_section_alignment, section_alignment);
    put_le<uint32_t>(b, opt + pe::opt_file_alignment, file_alignment);
    put_le<uint16_t>(b, opt + 48, 1);  // subsystem version 1.0
    put_le<uint32_t>(b, opt + pe::opt_size_of_image, header_size);
    put_le<uint32_t>(b, opt + pe::opt_size_of_headers, header_size);
    put_le<uint16_t>(b, opt + pe::opt_subsystem, pe::subsystem_efi_application);
    put_le<uint16_t>(b, opt + 70, dll_nx_compatible);
    put_le<uint32_t>(b, opt + pe::opt_number_of_rva_and_sizes, 16);

    StubImage image;
    // This is a view into *storage, so the vector must outlive the image and must not be resized
    // meanwhile.
    image.bytes = view_of(b);
    image.optional_header = opt;
    image.section_table = opt + optional_header_size;
    image.section_alignment = section_alignment;
    image.file_alignment = file_alignment;
    // The image ends with its header page, so the first payload lands at address 0x1000.
    image.size_of_image = header_size;
    image.size_of_headers = header_size;
    image.header_room_end = header_size;
    return image;
}

} // namespace uki
