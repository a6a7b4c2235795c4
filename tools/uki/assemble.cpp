/*
 * Appends payloads to a stub PE image as new read-only data sections. assemble_uki first checks
 * for name clashes and for room in the section table, then has place_payloads fix every address
 * and file offset, and only then copies the stub, writes the payloads with their headers and
 * patches the header totals. The stub's own sections keep their places. *out is assigned only on
 * success, so a failed call leaves it as it was.
 */
#include "assemble.h"

#include <algorithm>

#include "pe_format.h"
#include "section_plan.h"

namespace uki {
namespace {

constexpr uint64_t page_size = 0x1000;

// Where one payload goes in memory and in the file. The fields are 32 bits wide like those of the
// section header; place_payloads checks the range before narrowing to them.
struct Placement {
    uint32_t virtual_address;
    uint32_t raw_offset;
    uint32_t raw_size;
};

// The stub may already carry a section the stub looks up; a base payload of
// the same name would then be shadowed by the stub's own, and anything
// after a ".profile" of the stub would land in that profile.
bool check_stub_sections(const StubImage& stub, std::string_view stub_name, const std::vector<Payload>& payloads,
                         std::string* error)
{
    auto stub_carries = [&](std::string_view name) {
        return std::any_of(stub.sections.begin(), stub.sections.end(),
                           [&](const StubSection& s) { return s.name == name; });
    };
    if (!payloads.empty() && stub_carries(profile_section)) {
        *error = "stub '" + std::string(stub_name) +
                 "' already carries a .profile section: sections added after it would belong to its last profile";
        return false;
    }
    for (const Payload& p : payloads) {
        // Payloads from the first .profile on belong to a profile, where repeating a name of the
        // stub is no clash.
        if (p.name == profile_section)
            break;
        if (!section_repeatable(p.name) && stub_carries(p.name)) {
            *error = "duplicate section " + p.name + ": stub '" + std::string(stub_name) +
                     "' already carries one, so " + p.origin + " would never be read";
            return false;
        }
    }
    return true;
}

// Lays payloads out in order behind the stub, with separate cursors for memory and file. For
// example, with a stub image size of 0x5000, a stub file of 0x4200 bytes and a file alignment of
// 0x200, a payload of 0x1234 bytes gets address 0x5000, offset 0x4200 and raw size 0x1400; the
// next one starts at 0x7000 and 0x5600.
bool place_payloads(const StubImage& stub, const std::vector<Payload>& payloads, std::vector<Placement>* placed,
                    uint64_t* image_end, uint64_t* file_end, std::string* error)
{
    uint64_t va_end = stub.size_of_image;
    for (const StubSection& s : stub.sections)
        va_end = std::max<uint64_t>(va_end, uint64_t{s.virtual_address} + std::max(s.virtual_size, s.raw_size));
    // Page-aligned even in an image with a smaller SectionAlignment, so that
    // firmware can give each payload page attributes of its own.
    const uint64_t va_alignment = std::max<uint64_t>(stub.section_alignment, page_size);
    uint64_t va = align_up(va_end, va_alignment);
    uint64_t file = align_up(stub.bytes.size, stub.file_alignment);
    for (const Payload& p : payloads) {
        uint64_t raw_size = align_up(p.bytes.size(), stub.file_alignment);
        uint64_t next_va = align_up(va + p.bytes.size(), va_alignment);
        // Tests the ends, not the starts, so the casts below lose nothing.
        if (next_va > UINT32_MAX || file + raw_size > UINT32_MAX) {
            *error = "the image would exceed 4 GiB with " + p.origin + " as " + p.name;
            return false;
        }
        placed->push_back({static_cast<uint32_t>(va), static_cast<uint32_t>(file), static_cast<uint32_t>(raw_size)});
        va = next_va;
        file += raw_size;
    }
    *image_end = va;
    *file_end = file;
    return true;
}

// p.name is copied whole and must fit the 8-byte name field; shorter names stay zero-padded by the
// fill. The virtual size holds the exact payload length, while the raw size is rounded up to the
// file alignment.
void write_section_header(std::vector<uint8_t>& out, size_t at, const Payload& p, const Placement& where)
{
    std::fill(out.begin() + at, out.begin() + at + pe::section_header_size, 0);
    std::copy(p.name.begin(), p.name.end(), out.begin() + at + pe::sec_name);
    put_le<uint32_t>(out, at + pe::sec_virtual_size, static_cast<uint32_t>(p.bytes.size()));
    put_le<uint32_t>(out, at + pe::sec_virtual_address, where.virtual_address);
    put_le<uint32_t>(out, at + pe::sec_size_of_raw_data, where.raw_size);
    put_le<uint32_t>(out, at + pe::sec_pointer_to_raw_data, where.raw_offset);
    put_le<uint32_t>(out, at + pe::sec_characteristics, pe::scn_cnt_initialized_data | pe::scn_mem_read);
}

} // namespace

bool assemble_uki(const StubImage& stub, std::string_view stub_name, const std::vector<Payload>& payloads,
                  std::vector<uint8_t>* out, std::string* error)
{
    if (!check_stub_sections(stub, stub_name, payloads, error))
        return false;

    size_t n_old = stub.sections.size();
    size_t headers_at = stub.section_table + n_old * pe::section_header_size;
    // New headers go right behind the stub's last one, so only whole 40-byte entries before
    // header_room_end count: 100 free bytes give room for 2. The second limit below comes from the
    // 16-bit section count.
    size_t room = (stub.header_room_end - headers_at) / pe::section_header_size;
    if (payloads.size() > room || n_old + payloads.size() > UINT16_MAX) {
        *error = "no room for the section headers: stub '" + std::string(stub_name) + "' has room for " +
                 std::to_string(room) + " more, " + std::to_string(payloads.size()) + " needed";
        return false;
    }

    std::vector<Placement> placed;
    uint64_t image_end = 0, file_end = 0;
    if (!place_payloads(stub, payloads, &placed, &image_end, &file_end, error))
        return false;

    // Summed in 64 bits and capped when stored, so a large total cannot wrap to a small one.
    uint64_t initialized = stub.size_of_initialized_data;
    for (const Placement& where : placed)
        initialized += where.raw_size;

    std::vector<uint8_t> image(stub.bytes.data, stub.bytes.data + stub.bytes.size);
    // The zeros fill the gap after the stub and the tail of each payload up to its raw size.
    image.resize(file_end, 0);
    for (size_t i = 0; i < payloads.size(); i++) {
        std::copy(payloads[i].bytes.begin(), payloads[i].bytes.end(), image.begin() + placed[i].raw_offset);
        write_section_header(image, headers_at + i * pe::section_header_size, payloads[i], placed[i]);
    }

    size_t opt = stub.optional_header;
    // The coff_ offsets count from the PE signature, which lies pe::optional_header bytes before
    // the optional header.
    size_t coff = opt - pe::optional_header;
    put_le<uint16_t>(image, coff + pe::coff_number_of_sections, static_cast<uint16_t>(n_old + payloads.size()));
    put_le<uint32_t>(image, opt + pe::opt_size_of_image, static_cast<uint32_t>(image_end));
    put_le<uint32_t>(image, opt + pe::opt_size_of_initialized_data,
                     static_cast<uint32_t>(std::min<uint64_t>(initialized, UINT32_MAX)));
    // The stub's checksum does not cover the bytes added here, so the field is cleared.
    put_le<uint32_t>(image, opt + pe::opt_checksum, 0);
    *out = std::move(image);
    return true;
}

} // namespace uki
