/*
 * Compares a finished boot image with fixed constants and with the symbol offsets of the linked
 * parts it came from. check_image puts one Checker over the image and hands it in turn to the
 * functions for the PE headers, the setup header, the real-mode tables, the memory layout and the
 * payload. Results gather in one shared CheckResult, and a failed comparison does not stop the
 * run, so one pass can report several faults. Only the payload stage returns early, because its
 * later steps need a decoded frame and a large enough init_size; it ends by replaying the in-place
 * decompression in a buffer.
 */
#include "image_rules.h"

#include <algorithm>
#include <cstring>

#include "hex.h"
#include "image_layout.h"
#include "zstd_frame.h"

namespace ovlan {
namespace {

using namespace layout;

// Wraps the image so that the functions below can use offsets taken from the linked facts
// directly. field, bytes and filled test the range before they touch image_.data, so an offset
// past the end becomes a failed check instead of a stray read.
class Checker {
public:
    Checker(ByteView image, CheckResult* result) : image_(image), result_(result) {}

    // The other check methods end here, which keeps the count and the failure list in step. The
    // text is built by the caller before the call, so it must be valid to build for a passing
    // check too.
    void that(bool ok, const std::string& what)
    {
        result_->checks++;
        if (!ok)
            result_->failures.push_back(what);
    }

    // Ignores the result of read, so v starts at 0 to give callers a defined value when nothing is
    // stored. Use it for values that feed a calculation; field is the one that reports a position
    // outside the file.
    template <class T> T get(size_t at) const
    {
        T v = 0;
        image_.read(at, &v);
        return v;
    }

    void field(size_t at, size_t width, uint64_t expected, const std::string& what)
    {
        uint64_t v = 0;
        // Tested once for the whole width; the loop condition repeats it, so an outside field
        // reads no byte and is reported as such.
        bool inside = image_.has(at, width);
        // Assembles the value in little-endian order whatever the host: the bytes 00 50 00 00 give
        // 0x5000. The width may be at most 8, because a larger one would shift a uint64_t by 64
        // bits or more.
        for (size_t i = 0; inside && i < width; i++)
            v |= uint64_t{image_.data[at + i]} << (8 * i);
        that(inside && v == expected, what + " at " + hex(at) + " is " + (inside ? hex(v) : "outside the file") +
                                          ", expected " + hex(expected));
    }

    // T sets only the width. The expected value stays 64 bits wide and is not cut to T, so a size
    // of 0x100000000 expected in a uint32_t field fails instead of matching a stored 0.
    template <class T> void field(size_t at, uint64_t expected, const std::string& what)
    {
        field(at, sizeof(T), expected, what);
    }

    // A table of fields with the values they must hold.
    struct Fixed {
        size_t at;
        uint8_t width;
        uint64_t value;
        const char* name;
    };
    template <size_t N> void fields(const Fixed (&table)[N])
    {
        for (const Fixed& f : table)
            field(f.at, f.width, f.value, f.name);
    }

    void bytes(size_t at, const void* expected, size_t len, const std::string& what)
    {
        // The range test must come first: && keeps memcmp from running on bytes outside the image.
        that(image_.has(at, len) && std::memcmp(image_.data + at, expected, len) == 0,
             what + " at " + hex(at) + " differs");
    }

    // Covers the half-open range [from, to), so callers can pass the offset of the next field as
    // the end. The loop stops at the first byte that differs, and the message names the range, not
    // that byte.
    void filled(size_t from, size_t to, uint8_t value, const std::string& what)
    {
        bool ok = image_.has(from, to - from);
        for (size_t i = from; ok && i < to; i++)
            ok = image_.data[i] == value;
        that(ok, what + " (" + hex(from) + "-" + hex(to) + ") is not all " + hex(value));
    }

private:
    ByteView image_;
    // Not owned: the CheckResult must outlive the Checker, as it does in check_image, where both
    // are locals and the result is declared first.
    CheckResult* result_;
};

// The values one section header must hold. The numbers are 64 bits wide so that sums and
// differences of offsets are compared before any narrowing to the 32-bit header fields.
struct SectionExpect {
    // Exactly the width of a PE section name. The longest name used, .compat, has 7 characters and
    // so keeps its NUL, which the conversion to std::string in check_pe_headers relies on.
    char name[8];
    uint64_t virtual_size, virtual_address, raw_size, raw_pointer;
    uint32_t characteristics;
};

// Derives the expected headers from the linked facts, not from the image. file_size is likewise
// the expected size that check_image computes, so a cut or extended file cannot shift the
// expectations along with it.
void check_pe_headers(Checker& c, const PmFacts& pm, uint64_t file_size)
{
    uint64_t text_size = pm.data_start;
    // Offsets in PmFacts count from the start of the protected-mode part, so pm_start is added to
    // get an image address. The same number serves as the file offset, because each section is
    // expected at equal virtual and raw positions.
    uint64_t data_va = pm_start + pm.data_start;
    uint64_t size_of_image = pm_start + pm.image_size;

    c.bytes(dos_signature_at, "MZ", 2, "DOS signature");
    c.filled(2, dos_magic_at, 0, "DOS header");
    c.field<uint32_t>(dos_magic_at, dos_magic, "DOS header magic");
    c.field<uint32_t>(dos_lfanew_at, pe_signature_at, "e_lfanew");
    c.bytes(pe_signature_at, "PE\0\0", 4, "PE signature");

    const size_t o = optional_at;
    // SizeOfInitializedData spans .data up to the end of the image in memory, with its
    // zero-initialised tail included, which is why SizeOfUninitializedData is expected to be 0.
    c.fields({
        {coff_at + coff::machine, 2, machine_amd64, "COFF Machine"},
        {coff_at + coff::number_of_sections, 2, section_count, "COFF NumberOfSections"},
        {coff_at + coff::time_date_stamp, 4, 0, "COFF TimeDateStamp"},
        {coff_at + coff::pointer_to_symbol_table, 4, 0, "COFF PointerToSymbolTable"},
        {coff_at + coff::number_of_symbols, 4, 1, "COFF NumberOfSymbols"},
        {coff_at + coff::size_of_optional_header, 2, optional_size, "COFF SizeOfOptionalHeader"},
        {coff_at + coff::characteristics, 2, coff_characteristics, "COFF Characteristics"},
        {o + opt::magic, 2, pe32_plus_magic, "optional header Magic"},
        {o + opt::major_linker, 1, 0x02, "MajorLinkerVersion"},
        {o + opt::minor_linker, 1, 0x14, "MinorLinkerVersion"},
        {o + opt::size_of_code, 4, text_size, "SizeOfCode (the .text section)"},
        {o + opt::size_of_initialized_data, 4, size_of_image - data_va, "SizeOfInitializedData (.data)"},
        {o + opt::size_of_uninitialized_data, 4, 0, "SizeOfUninitializedData"},
        {o + opt::address_of_entry_point, 4, pm_start + pm.efi_image_entry, "AddressOfEntryPoint (efi_image_entry)"},
        {o + opt::base_of_code, 4, pm_start, "BaseOfCode"},
        {o + opt::image_base, 8, 0, "ImageBase"},
        {o + opt::section_alignment, 4, section_alignment, "SectionAlignment"},
        {o + opt::file_alignment, 4, file_alignment, "FileAlignment"},
        {o + opt::major_image_version, 2, major_image_version, "MajorImageVersion"},
        {o + opt::minor_image_version, 2, 0, "MinorImageVersion"},
        {o + opt::size_of_image, 4, size_of_image, "SizeOfImage"},
        {o + opt::size_of_headers, 4, size_of_headers, "SizeOfHeaders"},
        {o + opt::checksum, 4, 0, "CheckSum"},
        {o + opt::subsystem, 2, subsystem_efi_application, "Subsystem"},
        {o + opt::dll_characteristics, 2, dll_nx_compatible, "DllCharacteristics"},
        {o + opt::number_of_rva_and_sizes, 4, opt::directory_count, "NumberOfRvaAndSizes"},
    });
    // Strictly below: text_size is also the offset of the first .data byte, so an entry equal to
    // it is already outside the code.
    c.that(pm.efi_image_entry < text_size, "efi_image_entry lies outside .text");
    // This and the next ranges cover several neighbouring fields at once, each running from the
    // first field that must be zero to the first that has its own entry in the table above.
    c.filled(o + opt::major_os_version, o + opt::major_image_version, 0, "operating-system version");
    c.filled(o + opt::major_subsystem_version, o + opt::size_of_image, 0, "subsystem version and Win32VersionValue");
    c.filled(o + opt::size_of_stack_reserve, o + opt::number_of_rva_and_sizes, 0,
             "stack and heap reserve and commit, LoaderFlags");
    c.filled(o + opt::data_directories, o + optional_size, 0,
             "data directories (no imports, exceptions, certificates or base relocations)");

    // Listed in file order, which the adjacency test in the loop needs. For .data the raw size
    // ends at the file size and the virtual size at the end of the image; the difference is memory
    // without file bytes.
    const SectionExpect sections[section_count] = {
        {".setup", 0x3000, 0x1000, 0x3000, 0x1000, scn_readonly_data},
        {".compat", 0x1000, compat_table_at, 0x1000, compat_table_at, scn_readonly_data},
        {".text", text_size, pm_start, text_size, pm_start, scn_code},
        {".data", size_of_image - data_va, data_va, file_size - data_va, data_va, scn_data},
    };
    for (size_t i = 0; i < section_count; i++) {
        const SectionExpect& e = sections[i];
        size_t at = section_table_at + i * section_header_size;
        std::string n = std::string("section ") + e.name;
        // Compares all 8 bytes, so the padding behind a short name such as .text must be zero as
        // well.
        c.bytes(at + sec::name, e.name, 8, n + " name");
        c.field<uint32_t>(at + sec::virtual_size, e.virtual_size, n + " VirtualSize");
        c.field<uint32_t>(at + sec::virtual_address, e.virtual_address, n + " VirtualAddress");
        c.field<uint32_t>(at + sec::size_of_raw_data, e.raw_size, n + " SizeOfRawData");
        c.field<uint32_t>(at + sec::pointer_to_raw_data, e.raw_pointer, n + " PointerToRawData");
        c.filled(at + sec::pointer_to_relocations, at + sec::characteristics, 0, n + " relocation and line fields");
        c.field<uint32_t>(at + sec::characteristics, e.characteristics, n + " Characteristics");
        // Tests the expected values themselves, not bytes of the file: linked parts with an
        // unaligned data_start fail here even when the header repeats their numbers faithfully. A
        // raw size below the virtual size is allowed, since a PE loader zero-fills the rest.
        c.that(e.virtual_address % section_alignment == 0 && e.raw_pointer % file_alignment == 0 &&
                   e.raw_size % file_alignment == 0 && e.raw_size <= e.virtual_size,
               n + " is not aligned or its file bytes exceed its memory");
        // The last section has no successor, and sections[i + 1] would lie past the array. Worked
        // through, .setup ends at 0x1000 + 0x3000 = 0x4000, so .compat must start there, and with
        // its 0x1000 bytes .text must start at 0x5000.
        if (i + 1 < section_count)
            c.that(e.virtual_address + e.virtual_size == sections[i + 1].virtual_address,
                   n + " does not end where the next section starts");
    }
    c.filled(section_table_end, setup_header_at, header_filler, "filler before the setup header");
}

// Checks the boot protocol fields, first the constant ones, then those derived from the file size
// and from symbols of the linked parts. init_size is left to check_payload, which needs it for the
// decompression replay.
void check_setup_header(Checker& c, const SetupFacts& setup, const PmFacts& pm, uint64_t file_size)
{
    c.field<uint8_t>(OVLAN_HDR(setup_sects), setup_sects, "setup_sects");
    // Uses the byte stored in the file, so the stored value and the real split of the file are
    // tied together. With pm_start at 0x5000, setup_sects has to be 39, as 40 x 512 = 0x5000.
    c.that((c.get<uint8_t>(OVLAN_HDR(setup_sects)) + 1u) * sector_size == pm_start,
           "(setup_sects + 1) x 512 is not the start of the protected-mode part");
    c.fields({
        {OVLAN_HDR(root_flags), 2, root_flags, "root_flags"},
        {OVLAN_HDR(ram_size), 2, 0, "ram_size"},
        {OVLAN_HDR(vid_mode), 2, vid_mode_normal, "vid_mode"},
        {OVLAN_HDR(root_dev), 2, 0, "root_dev"},
        {OVLAN_HDR(boot_flag), 2, BOOT_FLAG_SIGNATURE, "boot_flag"},
        {OVLAN_HDR(jump), 1, jump_opcode, "jump opcode"},
        {OVLAN_HDR(header), 4, SETUP_HEADER_MAGIC, "header magic"},
        {OVLAN_HDR(version), 2, boot_protocol_version, "version"},
        {OVLAN_HDR(realmode_swtch), 4, 0, "realmode_swtch"},
        {OVLAN_HDR(start_sys_seg), 2, start_sys_seg, "start_sys_seg"},
        {OVLAN_HDR(kernel_version), 2, kernel_version, "kernel_version"},
        {OVLAN_HDR(type_of_loader), 1, 0, "type_of_loader"},
        {OVLAN_HDR(loadflags), 1, LOADED_HIGH, "loadflags"},
        {OVLAN_HDR(setup_move_size), 2, setup_move_size, "setup_move_size"},
        {OVLAN_HDR(code32_start), 4, code32_start, "code32_start"},
        {OVLAN_HDR(ramdisk_image), 4, 0, "ramdisk_image"},
        {OVLAN_HDR(ramdisk_size), 4, 0, "ramdisk_size"},
        {OVLAN_HDR(bootsect_kludge), 4, 0, "bootsect_kludge"},
        {OVLAN_HDR(heap_end_ptr), 2, heap_end_ptr, "heap_end_ptr"},
        {OVLAN_HDR(ext_loader_ver), 1, 0, "ext_loader_ver"},
        {OVLAN_HDR(ext_loader_type), 1, 0, "ext_loader_type"},
        {OVLAN_HDR(cmd_line_ptr), 4, 0, "cmd_line_ptr"},
        {OVLAN_HDR(initrd_addr_max), 4, initrd_addr_max, "initrd_addr_max"},
        {OVLAN_HDR(kernel_alignment), 4, kernel_alignment, "kernel_alignment"},
        {OVLAN_HDR(relocatable_kernel), 1, 1, "relocatable_kernel"},
        {OVLAN_HDR(min_alignment), 1, min_alignment, "min_alignment"},
        {OVLAN_HDR(xloadflags), 2, xloadflags, "xloadflags"},
        {OVLAN_HDR(cmdline_size), 4, cmdline_size, "cmdline_size"},
        {OVLAN_HDR(hardware_subarch), 4, 0, "hardware_subarch"},
        {OVLAN_HDR(hardware_subarch_data), 8, 0, "hardware_subarch_data"},
        {OVLAN_HDR(setup_data), 8, 0, "setup_data"},
        {OVLAN_HDR(pref_address), 8, pref_address, "pref_address"},
    });
    // Counted in units of 16 bytes: a protected-mode part of 0x20000 bytes gives 0x2000. The
    // division drops a remainder, so the next check demands that there is none.
    c.field<uint32_t>(OVLAN_HDR(syssize), (file_size - pm_start) / 16, "syssize");
    // Rebuilds the file size from the two stored fields as a boot loader would. The uint64_t
    // conversion comes before the multiplication, because syssize x 16 can exceed 32 bits.
    c.that((file_size - pm_start) % 16 == 0 &&
               uint64_t{c.get<uint32_t>(OVLAN_HDR(syssize))} * 16 +
                       (c.get<uint8_t>(OVLAN_HDR(setup_sects)) + 1u) * sector_size ==
                   file_size,
           "syssize x 16 + (setup_sects + 1) x 512 is not the file size");
    // The distance of a short jump counts from the byte behind the instruction. Opcode and
    // distance take one byte each, so that byte is where the header field begins.
    c.field<uint8_t>(OVLAN_HDR(jump) + 1, setup_code_at - OVLAN_HDR(header), "jump distance");
    // The previous check ties the jump to a layout constant; this one ties the constant to where
    // the linker really put setup_entry. Both are needed for the jump to reach the code.
    c.that(setup.setup_entry == setup_code_at, "setup_entry lies at " + hex(setup.setup_entry) +
                                                  ", not where the jump lands (" + hex(setup_code_at) + ")");
    c.field<uint32_t>(OVLAN_HDR(payload_offset), pm.payload_start, "payload_offset (payload_start)");
    c.field<uint32_t>(OVLAN_HDR(payload_length), pm.payload_compressed_size,
                      "payload_length (payload_compressed_size)");
    // The header stores only the 32-bit handover entry. A 64-bit loader adds 0x200 to it, so the
    // distance between the two entries is as binding as the offset itself.
    c.field<uint32_t>(OVLAN_HDR(handover_offset), pm.handover_32, "handover_offset (efi_handover_entry_32)");
    c.that(pm.handover_64 == pm.handover_32 + handover_64_distance,
           "efi_handover_entry_64 does not lie 0x200 behind efi_handover_entry_32");
    c.field<uint32_t>(OVLAN_HDR(kernel_info_offset), pm.kernel_info, "kernel_info_offset (kernel_info)");
}

void check_real_mode_tables(Checker& c, const PmFacts& pm)
{
    // The entry is one byte of type, one byte of size, two bytes of machine and four bytes of
    // address, hence the offsets 0, 1, 2 and 4.
    c.field<uint8_t>(compat_table_at, COMPAT_ENTRY_TYPE_ENTRY_POINT, ".compat entry type");
    c.field<uint8_t>(compat_table_at + 1, sizeof(compat_entry), ".compat entry size");
    c.field<uint16_t>(compat_table_at + 2, machine_i386, ".compat entry machine");
    // An image address, so pm_start is added to the symbol offset, as for AddressOfEntryPoint.
    c.field<uint32_t>(compat_table_at + 4, pm_start + pm.compat_32, ".compat entry point (efi_compat_entry_32)");
    c.that(pm.compat_32 < pm.data_start, "efi_compat_entry_32 lies outside .text");
    c.filled(compat_table_at + sizeof(compat_entry), compat_table_at + compat_table_size, 0,
             ".compat table end and padding");

    // Measures the run of printable ASCII, 0x20 to 0x7E. The bound comes first, so the scan stays
    // within the space reserved for the text.
    size_t len = 0;
    while (kernel_release_at + len < kernel_release_end && c.get<uint8_t>(kernel_release_at + len) >= 0x20 &&
           c.get<uint8_t>(kernel_release_at + len) < 0x7F)
        len++;
    // A text that fills the whole space fails, since no byte is left for the terminator.
    c.that(len > 0 && kernel_release_at + len < kernel_release_end,
           "the kernel release text is empty, unprintable or not NUL-terminated before " + hex(kernel_release_end));
    // Also catches a scan that stopped at something other than NUL: for "6.1" followed by a
    // newline, len is 3 and the check above passes, but the newline is not zero and fails here.
    c.filled(kernel_release_at + len, kernel_release_end, 0, "kernel release text terminator and padding");
    c.field<uint32_t>(setup_signature_at, setup_signature, "setup signature");
    c.filled(setup_zero_at, pm_start, 0, "zero bytes behind the setup signature");
}

// Compares the linked symbols with each other, mostly without looking at the file. The chain runs
// from code through data, zero-initialised data, page tables and the spare table to the end, so
// moving one region in the linker script affects the checks of its neighbours.
void check_pm_layout(Checker& c, const PmFacts& pm)
{
    c.that(pm.head == 0, "_head is not at the start of the protected-mode part");
    c.that(pm.boot_entry_64 == boot_entry_64_at, "boot_entry_64 is at " + hex(pm.boot_entry_64) + ", not at 0x200");
    c.that(pm.data_start % section_alignment == 0 && pm.data_start <= pm.data_end,
           "initialised data does not start on a page");
    // Stacks grow down, so the top is the end of the 16 KiB region that begins at bss_start.
    c.that(pm.data_end <= pm.bss_start && pm.boot_stack_top == pm.bss_start + boot_stack_size,
           "the boot stack is not the first 16 KiB of the zero-initialised data");
    c.that(pm.bss_start <= pm.bss_end && pm.bss_end % section_alignment == 0 && pm.page_table_area == pm.bss_end,
           "the page-table area does not start on the page behind the zero-initialised data");
    c.that(pm.spare_top_table == pm.page_table_area + page_table_area_size &&
               pm.end == pm.spare_top_table + spare_top_table_size,
           "the page-table area (0x20000) and the spare top-level table (0x1000) do not end the image");
    // data_start is the end of .text, so an offset equal to it is refused. The message gives only
    // the offset, which has to be matched with the symbols by hand.
    for (uint64_t entry : {pm.boot_entry_64, pm.payload_start, pm.efi_image_entry, pm.handover_32, pm.handover_64,
                           pm.compat_32, pm.kernel_info})
        c.that(entry < pm.data_start, "an entry or table named by the header lies at " + hex(entry) +
                                          ", outside .text");

    // Turns the offset from the protected-mode start into a file offset. size and size_total are
    // both expected to be the structure's own size, which means that no variable-length data
    // follows it.
    size_t ki = pm_start + pm.kernel_info;
    c.field<uint32_t>(ki, KERNEL_INFO_MAGIC, "kernel_info header");
    c.field<uint32_t>(ki + 4, sizeof(kernel_info), "kernel_info size");
    c.field<uint32_t>(ki + 8, sizeof(kernel_info), "kernel_info size_total");
    c.field<uint32_t>(ki + 12, kernel_info_setup_type_max, "kernel_info setup_type_max");
}

// Works in stages, each relying on the one before: frame bounds, plain decompression, the sizes,
// and last the in-place run, whose output is compared with the plain result.
void check_payload(Checker& c, ByteView image, const PmFacts& pm)
{
    size_t at = pm_start + pm.payload_start;
    c.field<uint32_t>(at, zstd_frame_magic, "zstd frame magic at payload_offset");
    c.field<uint8_t>(at + 4, payload_frame_descriptor, "zstd frame header descriptor");
    c.field<uint8_t>(at + 5, payload_window_descriptor, "zstd window descriptor");
    ByteView payload = image.sub(at, pm.payload_compressed_size);
    // payload.size is compared with the requested length, so a view shorter than the payload
    // counts as a failure. The minimum of more than 4 leaves room for a frame in front of the
    // trailer.
    c.that(pm.payload_compressed_size > 4 && payload.size == pm.payload_compressed_size &&
               pm.payload_start + pm.payload_compressed_size <= pm.data_start,
           "the payload does not lie inside .text");
    // Stops before payload.size - 4 is used below; with a size of 3 the unsigned subtraction would
    // wrap to a huge number.
    if (payload.size <= 4)
        return;
    size_t frame_len = 0;
    std::string error;
    bool framed = frame_size(payload, &frame_len, &error);
    // The measured frame must end exactly 4 bytes before the payload does. A payload of 1000 bytes
    // therefore needs a frame of 996, with no padding in between.
    c.that(framed && frame_len == payload.size - 4,
           "the zstd frame is not followed by exactly the 4-byte size trailer" + (framed ? "" : ": " + error));
    c.field<uint32_t>(at + payload.size - 4, pm.payload_unpacked_size, "payload size trailer (payload_unpacked_size)");
    if (!framed)
        return;
    std::vector<uint8_t> unpacked;
    bool decompressed = decompress_frame(payload.sub(0, frame_len), pm.payload_unpacked_size, &unpacked, &error);
    c.that(decompressed && unpacked.size() == pm.payload_unpacked_size,
           "the payload does not decompress to payload_unpacked_size bytes" + (decompressed ? "" : ": " + error));
    if (!decompressed)
        return;
    uint32_t elf_magic = 0;
    // The number is the four bytes 7F 45 4C 46 read as a little-endian word.
    c.that(view_of(unpacked).read(0, &elf_magic) && elf_magic == 0x464C457F,
           "the decompressed payload does not start with an ELF header");

    // The legacy path's in-place decompression, with the image's own bytes
    // placed as the entries place them.
    uint64_t init_size = c.get<uint32_t>(OVLAN_HDR(init_size));
    uint64_t required = required_init_size(pm);
    c.field<uint32_t>(OVLAN_HDR(init_size), required, "init_size");
    c.that(init_size % section_alignment == 0 && init_size >= pm.image_size, "init_size is not page-aligned or "
                                                                              "smaller than the image");
    // Protects the replay: init_size comes from the file, and a value below image_size would wrap
    // the subtraction that gives target.
    if (init_size < required || init_size < pm.image_size)
        return;
    // Where the moved image starts, counted from the start of the output, so that its end in
    // memory falls on init_size. An init_size of 0x1101000 and an image of 0x400000 give 0xD01000.
    uint64_t target = init_size - pm.image_size;
    uint64_t payload_end = pm.payload_start + pm.payload_compressed_size;
    // The larger of the two sizes counts, because the output first holds the unpacked payload and
    // later the kernel with its zero-initialised memory. Ending exactly at target + payload_end is
    // allowed.
    c.that(std::max<uint64_t>(pm.kernel_mem_size, pm.payload_unpacked_size) <= target + payload_end,
           "the placed kernel would reach the code behind the payload in the moved image");
    // Stands for the memory from the output address on. It starts as zeros, so the part of the
    // image without file bytes is zero as well.
    std::vector<uint8_t> memory(init_size, 0);
    ByteView part = image.sub(pm_start, image.size - pm_start);
    std::copy(part.data, part.data + part.size, memory.begin() + static_cast<ptrdiff_t>(target));
    bool in_place = decompress_in_place(&memory, target + pm.payload_start, frame_len, pm.payload_unpacked_size, &error);
    // in_place is tested first, so the comparison runs only after a successful decompression.
    c.that(in_place && std::equal(unpacked.begin(), unpacked.end(), memory.begin()),
           "in-place decompression into the output below the moved image fails" + (in_place ? "" : ": " + error));
    // Starts at payload_end because the payload's own bytes may be overwritten by the output; the
    // bytes after it must still equal the file.
    c.that(std::equal(part.data + payload_end, part.data + part.size, memory.begin() + static_cast<ptrdiff_t>(target + payload_end)),
           "in-place decompression overwrites the code behind the payload");
}

} // namespace

uint64_t required_init_size(const PmFacts& pm)
{
    uint64_t payload_end = pm.payload_start + pm.payload_compressed_size;
    uint64_t unpacked = pm.payload_unpacked_size;
    // Either the placed kernel or the decompression sets the need, whichever is larger. The 4
    // accounts for the size trailer, which lies between the end of the frame and payload_end.
    uint64_t need = std::max(pm.kernel_mem_size, unpacked + in_place_margin(unpacked) + 4);
    // Follows from target + payload_end >= need with target = init_size - image_size. For
    // image_size 0x400000, payload_end 0x300000 and need 0x1000800 the sum is 0x1100800, rounded
    // up to 0x1101000.
    return align_up(pm.image_size - payload_end + need, section_alignment);
}

// Runs the checks in file order and returns the collected result; the caller decides by ok(). The
// facts must describe the same linked parts the image was built from, since the expected values
// come from them.
CheckResult check_image(ByteView image, const SetupFacts& setup, const PmFacts& pm)
{
    CheckResult result;
    Checker c(image, &result);
    uint64_t file_size = pm_start + pm.file_size;
    // A wrong size is recorded but does not end the run, so the later checks test their own
    // bounds.
    c.that(image.size == file_size, "the file is " + hex(image.size) + " bytes, expected " + hex(file_size));
    // The builder fills header fields, the .compat entry and the release
    // text; every other byte of the real-mode part is the linked one.
    const std::pair<size_t, size_t> linked[] = {{setup_code_at, compat_table_at},
                                                {compat_table_at + compat_table_size, kernel_release_at},
                                                {kernel_release_end, pm_start}};
    // Both sizes are tested before std::equal runs, as it takes no length for the image side. A
    // real-mode part of the wrong size fails for each of the three ranges.
    for (const auto& [from, to] : linked)
        c.that(image.has(0, pm_start) && setup.bytes.size() == pm_start &&
                   std::equal(setup.bytes.begin() + from, setup.bytes.begin() + to, image.data + from),
               "the real-mode part differs from the linked one in " + hex(from) + "-" + hex(to));
    // Needs only that the file is long enough for the comparison; extra bytes at the end are
    // reported by the size check above.
    c.that(image.size >= file_size && std::equal(pm.bytes.begin(), pm.bytes.end(), image.data + pm_start),
           "the protected-mode part differs from the linked one");
    check_pe_headers(c, pm, file_size);
    check_setup_header(c, setup, pm, file_size);
    check_real_mode_tables(c, pm);
    check_pm_layout(c, pm);
    check_payload(c, image, pm);
    return result;
}

} // namespace ovlan
