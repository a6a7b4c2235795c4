// What the image build learns from the two linked parts: the real-mode part
// (linked at 0, exactly 0x5000 bytes of file) and the protected-mode part
// (linked at 0 = _head), whose symbols fix the header values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace ovlan {

struct SetupFacts {
    std::vector<uint8_t> bytes;  // real_mode_size bytes
    uint64_t setup_entry = 0;
};

struct PmFacts {
    // Distances from _head of the entries and tables that header fields name.
    uint64_t head = 0, boot_entry_64 = 0, payload_start = 0, efi_image_entry = 0;
    uint64_t handover_32 = 0, handover_64 = 0, compat_32 = 0, kernel_info = 0;
    // Layout of the data behind the code.
    uint64_t data_start = 0, data_end = 0, bss_start = 0, boot_stack_top = 0, bss_end = 0;
    uint64_t page_table_area = 0, spare_top_table = 0, end = 0;
    // Build constants, read from the linked bytes.
    uint32_t payload_compressed_size = 0, payload_unpacked_size = 0;
    uint64_t kernel_mem_size = 0;

    std::vector<uint8_t> bytes;  // the part's file bytes: [0, file_size)
    uint64_t file_size = 0;      // end of initialised data, rounded up to the file alignment
    uint64_t image_size = 0;     // end of the image, rounded up to the section alignment
};

bool read_setup_facts(ByteView elf, SetupFacts* facts, std::string* error);
bool read_pm_facts(ByteView elf, PmFacts* facts, std::string* error);

} // namespace ovlan
