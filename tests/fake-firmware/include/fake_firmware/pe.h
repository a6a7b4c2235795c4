#pragma once
// The PE/COFF reader of the fake's image loader: every field read through bounds checks,
// so malformed images are refused instead of read past their end.

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace fake_firmware {

struct PeSection {
    char name[9];
    uint32_t virtual_address;
    uint32_t virtual_size;
    uint32_t raw_offset;
    uint32_t raw_size;
};

struct PeImage {
    uint16_t machine;
    uint16_t subsystem;
    uint16_t major_image_version;
    uint32_t size_of_image;
    uint32_t size_of_headers;
    uint32_t entry_point;
    uint32_t checksum_offset;        // file offset of the optional header's CheckSum
    uint32_t security_dir_offset;    // file offset of the certificate-table directory entry, 0 when none
    uint32_t security_offset;        // the certificate table itself (file offset and size)
    uint32_t security_size;
    std::vector<PeSection> sections;
};

// Parses a PE32 or PE32+ file; on failure returns none and says why.
std::optional<PeImage> parse_pe(const uint8_t* data, size_t size, std::string* why = nullptr);

// Copies the headers and sections of a parsed file into `out` (size_of_image bytes),
// zeroing what the file does not supply.
void place_pe(const PeImage& pe, const uint8_t* data, size_t size, uint8_t* out);

// The byte ranges of a PE file that its Authenticode-style image hash covers, in order:
// the headers without CheckSum and the certificate-table entry, the sections by file
// offset, and what follows them except the certificate table.
std::vector<std::pair<const void*, size_t>> pe_hash_ranges(const PeImage& pe, const uint8_t* data, size_t size);

}  // namespace fake_firmware
