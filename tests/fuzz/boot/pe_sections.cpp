// The stub's PE reading: the headers and section table of an image, the unified sections
// of the base part and of each profile, the stub's own lookup (find_sections, as the
// loaded image), an addon's lookup, and the kernel image's way in (.compat).
// Input: the image.
#include "boot/efi-globals.h"
#include "boot/kernel-handover.h"
#include "boot/pe.h"
#include "fuzz_input.h"
#include "stub_firmware.h"

namespace {

// Every section found lies inside the image, its file part no larger than its memory part.
void check_found(const pe_section_vector* sections, size_t n, size_t image_size)
{
    for (size_t i = 0; i < n; i++) {
        const pe_section_vector& v = sections[i];
        if (v.memory_size == 0)
            continue;
        if (v.memory_offset > image_size || v.memory_size > image_size - v.memory_offset ||
            v.file_size > v.memory_size)
            fuzz_fail("a section found lies outside the image");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteView image(data, size);
    StubFirmware firmware;

    for (bool compat : {false, true}) {
        const pe_section_header* table;
        size_t n;
        pe_image_headers headers;
        if (!pe_section_table_from_image(image, compat, &table, &n, &headers))
            continue;
        for (uint32_t profile : {UINT32_MAX, 0u, 1u, 2u, 1000u}) {
            pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
            pe_locate_profile_sections(table, n, profile, image, sections);
            check_found(sections, _UNIFIED_SECTION_MAX, size);
        }
    }

    pe_section_vector addon[_UNIFIED_SECTION_MAX + 1] = {};
    pe_memory_locate_sections(image, unified_sections, addon);
    check_found(addon, _UNIFIED_SECTION_MAX, size);

    EFI_LOADED_IMAGE_PROTOCOL* loaded = firmware.fw().loaded_image();
    loaded->ImageBase = const_cast<uint8_t*>(data);
    loaded->ImageSize = size;
    for (uint32_t profile : {UINT32_MAX, 0u, 1u}) {
        pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
        if (find_sections(loaded, profile, sections) != EFI_SUCCESS)
            continue;
        check_found(sections, _UNIFIED_SECTION_MAX, size);
        for (unified_section text : {UNIFIED_SECTION_CMDLINE, UNIFIED_SECTION_UNAME, UNIFIED_SECTION_OSREL})
            if (char* s = pe_section_to_str8(loaded, sections[text]))
                BS->FreePool(s);
    }
    loaded->ImageBase = nullptr;
    loaded->ImageSize = 0;

    kernel_entry entry;
    kernel_choose_entry(image, &entry);
    return 0;
}
