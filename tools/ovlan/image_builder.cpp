/*
 * Lays the protected-mode bytes behind the real-mode bytes, then overwrites the PE and setup
 * header fields that depend on sizes and symbol positions. The finished bytes go through
 * check_image, the same test that the separate checker runs, so a wrong value written here fails
 * the build.
 */
#include "image_builder.h"

#include "image_layout.h"
#include "image_rules.h"

namespace ovlan {

using namespace layout;

bool build_image(const SetupFacts& setup, const PmFacts& pm, const std::string& release, std::vector<uint8_t>* image,
                 std::string* error)
{
    if (release.empty() || release.size() > release_max) {
        *error = "the kernel release text must have 1 to " + std::to_string(release_max) + " characters";
        return false;
    }
    for (char ch : release)
        if (ch < 0x20 || ch > 0x7E) {
            *error = "the kernel release text must be printable ASCII";
            return false;
        }
    // The caller's vector is edited in place, so after a failure from here on it holds an
    // unfinished image that must not be used.
    std::vector<uint8_t>& img = *image;
    img = setup.bytes;
    // The protected-mode part has to begin exactly at pm_start, because all positions below are a
    // distance from _head plus that offset.
    img.resize(pm_start, 0);
    img.insert(img.end(), pm.bytes.begin(), pm.bytes.end());

    uint32_t file_size = static_cast<uint32_t>(img.size());
    // This is both an address and a file offset. With data_start 0x3000 the data begins at 0x8000
    // and the text section is 0x3000 bytes long.
    uint32_t data_va = static_cast<uint32_t>(pm_start + pm.data_start);
    uint32_t size_of_image = static_cast<uint32_t>(pm_start + pm.image_size);
    uint32_t text_size = static_cast<uint32_t>(pm.data_start);

    put_le<uint32_t>(img, optional_at + opt::size_of_code, text_size);
    put_le<uint32_t>(img, optional_at + opt::size_of_initialized_data, size_of_image - data_va);
    put_le<uint32_t>(img, optional_at + opt::address_of_entry_point, static_cast<uint32_t>(pm_start + pm.efi_image_entry));
    put_le<uint32_t>(img, optional_at + opt::size_of_image, size_of_image);

    size_t text = section_table_at + sec::text * section_header_size;
    put_le<uint32_t>(img, text + sec::virtual_size, text_size);
    put_le<uint32_t>(img, text + sec::size_of_raw_data, text_size);
    size_t data = section_table_at + sec::data * section_header_size;
    // The virtual size runs to the end of the image and the raw size only to the end of the file;
    // the loader fills the difference with zeros. For data at 0x8000, a file of 0x9200 and an
    // image of 0xC000 they are 0x4000 and 0x1200.
    put_le<uint32_t>(img, data + sec::virtual_size, size_of_image - data_va);
    put_le<uint32_t>(img, data + sec::virtual_address, data_va);
    put_le<uint32_t>(img, data + sec::size_of_raw_data, file_size - data_va);
    put_le<uint32_t>(img, data + sec::pointer_to_raw_data, data_va);

    put_le<uint8_t>(img, OVLAN_HDR(setup_sects), setup_sects);
    // The field counts 16-byte units. file_size was rounded up to 0x200, so nothing is lost in the
    // division: 0x4200 bytes give 0x420.
    put_le<uint32_t>(img, OVLAN_HDR(syssize), (file_size - pm_start) / 16);
    put_le<uint32_t>(img, OVLAN_HDR(payload_offset), static_cast<uint32_t>(pm.payload_start));
    put_le<uint32_t>(img, OVLAN_HDR(payload_length), pm.payload_compressed_size);
    uint64_t init_size = required_init_size(pm);
    // The sum is kept in 64 bits until this test, as the cast below would silently drop the high
    // bits.
    if (init_size > UINT32_MAX) {
        *error = "init_size does not fit the setup header";
        return false;
    }
    put_le<uint32_t>(img, OVLAN_HDR(init_size), static_cast<uint32_t>(init_size));
    put_le<uint32_t>(img, OVLAN_HDR(handover_offset), static_cast<uint32_t>(pm.handover_32));
    put_le<uint32_t>(img, OVLAN_HDR(kernel_info_offset), static_cast<uint32_t>(pm.kernel_info));

    put_le<uint32_t>(img, compat_table_at + 4, static_cast<uint32_t>(pm_start + pm.compat_32));
    // Clearing the whole field first removes any placeholder text and leaves the NUL behind the
    // release.
    std::fill(img.begin() + kernel_release_at, img.begin() + kernel_release_end, 0);
    std::copy(release.begin(), release.end(), img.begin() + kernel_release_at);

    CheckResult check = check_image(view_of(img), setup, pm);
    if (!check.ok()) {
        *error = "the image breaks " + std::to_string(check.failures.size()) + " layout rule(s):";
        for (const std::string& f : check.failures)
            *error += "\n  " + f;
        return false;
    }
    return true;
}

} // namespace ovlan
