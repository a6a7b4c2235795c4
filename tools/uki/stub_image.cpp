/*
 * Checks that a file is an unsigned x86-64 PE32+ EFI application and records what is needed to
 * append sections to it. Control runs from the DOS header to the PE header, the optional header
 * and the section table, and each range check comes before the reads that depend on it, so the
 * order of the steps matters. The first failed check writes a message naming the stub and ends the
 * read. Last, the parsed sections and data directories are used to measure how much free header
 * space follows the section table.
 */
#include "stub_image.h"

#include <algorithm>
#include <cstdio>

#include "pe_format.h"

namespace uki {
namespace {

std::string hex(uint32_t v)
{
    // The longest result, "0x" with eight digits and the terminator, takes 11 bytes.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// A field whose range the caller has already checked against the file.
template <class T> T le(ByteView bytes, size_t off)
{
    T v = 0;
    bytes.read(off, &v);
    return v;
}

// A section name from the file as a message shows it: bytes outside printable
// ASCII as \xNN, so that no byte of the file reaches the terminal as a control.
std::string shown(const std::string& name)
{
    std::string out;
    for (unsigned char c : name) {
        // The backslash is escaped too, so a literal backslash in a name cannot be mistaken for
        // the start of an escape.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

bool power_of_two(uint32_t v)
{
    // v & (v - 1) clears the lowest set bit: 0x1000 & 0x0FFF is 0, while 0x1800 & 0x17FF leaves
    // 0x1000. Zero would pass that test, so it is excluded first.
    return v != 0 && (v & (v - 1)) == 0;
}

// Words the errors for one stub. invalid() is for a file that is not the expected kind of image,
// fail() for one refused on other grounds; both return false so that callers can return the call
// itself.
class Reader {
public:
    Reader(std::string_view name, std::string* error) : name_(name), error_(error) {}

    bool invalid(const std::string& reason)
    {
        *error_ = "stub '" + name_ + "' is not a PE32+ EFI application: " + reason;
        return false;
    }

    bool fail(const std::string& message)
    {
        *error_ = "stub '" + name_ + "' " + message;
        return false;
    }

private:
    std::string name_;
    std::string* error_;
};

// Appends one entry per header, in table order. The caller must have checked that the whole table
// lies inside the file.
bool read_section_table(ByteView bytes, uint16_t count, Reader& r, StubImage* image)
{
    for (uint16_t i = 0; i < count; i++) {
        size_t h = image->section_table + size_t{i} * pe::section_header_size;
        StubSection s;
        ByteView name = bytes.sub(h + pe::sec_name, pe::sec_name_size);
        // The name ends at the first zero byte or, if there is none, after all 8 bytes.
        s.name.assign(reinterpret_cast<const char*>(name.data),
                      std::find(name.data, name.data + name.size, 0) - name.data);
        s.virtual_size = le<uint32_t>(bytes, h + pe::sec_virtual_size);
        s.virtual_address = le<uint32_t>(bytes, h + pe::sec_virtual_address);
        s.raw_size = le<uint32_t>(bytes, h + pe::sec_size_of_raw_data);
        s.raw_offset = le<uint32_t>(bytes, h + pe::sec_pointer_to_raw_data);
        // A section without file data is not checked, since its file offset points at nothing.
        if (s.raw_size != 0 && !bytes.has(s.raw_offset, s.raw_size))
            return r.invalid("the data of section " + shown(s.name) + " lies outside the file");
        // The sum is made in 64 bits so it cannot wrap: 0xFFFFF000 + 0x2000 gives 0x100001000 and
        // is refused, where 32 bits would give 0x1000.
        if (uint64_t{s.virtual_address} + std::max(s.virtual_size, s.raw_size) > UINT32_MAX)
            return r.invalid("section " + shown(s.name) + " ends beyond 4 GiB");
        image->sections.push_back(std::move(s));
    }
    return true;
}

} // namespace

// The image is reset first and filled as the checks pass, so after a failure it may be partly
// filled and must not be used.
bool read_stub_image(ByteView bytes, std::string_view name, StubImage* image, std::string* error)
{
    Reader r(name, error);
    *image = StubImage{};
    image->bytes = bytes;

    // The size test comes first: it covers the two signature bytes and the header offset read
    // next.
    if (bytes.size < pe::dos_header_size || bytes.data[0] != 'M' || bytes.data[1] != 'Z')
        return r.invalid("no MZ signature");
    uint32_t pe_at = le<uint32_t>(bytes, pe::dos_lfanew);
    // Covers the signature and the whole COFF header, 24 bytes, so the reads up to the optional
    // header need no check of their own.
    if (pe_at < pe::dos_header_size || !bytes.has(pe_at, pe::optional_header))
        return r.invalid("PE header offset " + hex(pe_at) + " out of range");
    if (bytes.data[pe_at] != 'P' || bytes.data[pe_at + 1] != 'E' || bytes.data[pe_at + 2] != 0 ||
        bytes.data[pe_at + 3] != 0)
        return r.invalid("no PE signature");

    uint16_t machine = le<uint16_t>(bytes, pe_at + pe::coff_machine);
    uint16_t n_sections = le<uint16_t>(bytes, pe_at + pe::coff_number_of_sections);
    uint16_t opt_size = le<uint16_t>(bytes, pe_at + pe::coff_size_of_optional_header);
    uint16_t characteristics = le<uint16_t>(bytes, pe_at + pe::coff_characteristics);
    if (machine != pe::machine_x86_64)
        return r.invalid("machine type " + hex(machine) + " is not x86-64");
    if (!(characteristics & pe::file_executable_image))
        return r.invalid("not an executable image");
    if (n_sections == 0)
        return r.invalid("no sections");

    size_t opt = pe_at + pe::optional_header;
    image->optional_header = opt;
    // The declared size must reach at least to the data directories, which puts every fixed field
    // read below inside the file.
    if (opt_size < pe::opt_data_directories || !bytes.has(opt, opt_size))
        return r.invalid("optional header truncated");
    uint16_t magic = le<uint16_t>(bytes, opt + pe::opt_magic);
    uint16_t subsystem = le<uint16_t>(bytes, opt + pe::opt_subsystem);
    uint32_t n_dirs = le<uint32_t>(bytes, opt + pe::opt_number_of_rva_and_sizes);
    image->section_alignment = le<uint32_t>(bytes, opt + pe::opt_section_alignment);
    image->file_alignment = le<uint32_t>(bytes, opt + pe::opt_file_alignment);
    image->size_of_image = le<uint32_t>(bytes, opt + pe::opt_size_of_image);
    image->size_of_headers = le<uint32_t>(bytes, opt + pe::opt_size_of_headers);
    image->size_of_initialized_data = le<uint32_t>(bytes, opt + pe::opt_size_of_initialized_data);
    if (magic != pe::magic_pe32_plus)
        return r.invalid("optional header magic " + hex(magic) + " is not PE32+");
    if (subsystem != pe::subsystem_efi_application)
        return r.invalid("subsystem " + std::to_string(subsystem) + " is not an EFI application");
    if (!power_of_two(image->section_alignment) || !power_of_two(image->file_alignment) ||
        image->file_alignment > image->section_alignment)
        return r.invalid("section alignment " + hex(image->section_alignment) + " and file alignment " +
                         hex(image->file_alignment) + " must be powers of two, the file's no larger");
    // With an optional header of 240 bytes, (240 - 112) / 8 allows 16 directories.
    if (n_dirs > (opt_size - pe::opt_data_directories) / pe::data_directory_size)
        return r.invalid("data directories run past the optional header");
    // The entry exists only if the count exceeds its index. The + 4 skips its address to reach the
    // size; a size of 0 means no signature.
    if (n_dirs > pe::dir_certificate_table) {
        uint32_t cert_size = le<uint32_t>(
            bytes, opt + pe::opt_data_directories + pe::dir_certificate_table * pe::data_directory_size + 4);
        if (cert_size != 0)
            return r.fail("is signed (it carries a certificate table): assemble from the unsigned stub and sign "
                          "the result");
    }

    // The table follows the optional header at its declared size, which varies with the number of
    // directories.
    image->section_table = opt + opt_size;
    size_t table_end = image->section_table + size_t{n_sections} * pe::section_header_size;
    // Together these give table end <= SizeOfHeaders <= file size, which read_section_table and
    // the zero scan below rely on.
    if (image->size_of_headers > bytes.size || table_end > image->size_of_headers)
        return r.invalid("the section table lies outside the headers");
    if (!read_section_table(bytes, n_sections, r, image))
        return false;

    // New headers go after the last one, in zero bytes inside the header
    // area that no section's data or memory overlaps, nor a data directory
    // kept there (a bound-import table, say; the headers are mapped at RVA 0,
    // so an RVA there is also the file offset).
    size_t room_end = image->size_of_headers;
    for (const StubSection& s : image->sections) {
        if (s.raw_size != 0)
            room_end = std::min<size_t>(room_end, s.raw_offset);
        // Applies to sections without file data too: the mapped headers must not grow into a
        // section's memory.
        room_end = std::min<size_t>(room_end, s.virtual_address);
    }
    for (uint32_t i = 0; i < n_dirs; i++) {
        size_t entry = opt + pe::opt_data_directories + size_t{i} * pe::data_directory_size;
        uint32_t rva = le<uint32_t>(bytes, entry), size = le<uint32_t>(bytes, entry + 4);
        // The certificate entry is left out because its address is a file offset, not an RVA. A
        // directory that starts before the table's end sets no limit here.
        if (i != pe::dir_certificate_table && size != 0 && rva >= table_end)
            room_end = std::min<size_t>(room_end, rva);
    }
    size_t zero_end = table_end;
    // Stops at the first byte in use. If the table ends at 0x250 and zeros run to a limit of
    // 0x400, 0x1B0 (432) bytes are free, room for ten 40-byte headers.
    while (zero_end < room_end && bytes.data[zero_end] == 0)
        zero_end++;
    // Equal to the table's end when there is no room at all.
    image->header_room_end = std::max(zero_end, table_end);
    return true;
}

} // namespace uki
