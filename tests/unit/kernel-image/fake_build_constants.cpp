/*
 * Defines the payload buffer and build values as plain globals, and fills them for a test through
 * set_payload. The code and init-code values keep their initial settings unless a test assigns
 * them directly.
 */
#include "fake_build_constants.h"

#include <string.h>

#include <stdexcept>

// The same symbols the image build emits; writable here so tests can vary them.
extern "C" {
uint8_t payload_start[fake_build::PAYLOAD_ROOM];
uint32_t payload_compressed_size;
uint32_t payload_unpacked_size;
uint64_t kernel_mem_size;
uint64_t kernel_reloc_limit;
uint64_t kernel_code_size = 0x200000;
uint64_t kernel_init_code_offset = 0x200000;
uint64_t kernel_init_code_size = 0x1000;
char kernel_build_banner[] = "host test kernel";
}

namespace fake_build {

void set_payload(const std::vector<uint8_t>& payload, uint32_t unpacked_size, uint64_t mem_size,
                 uint64_t reloc_limit)
{
    // Checked before anything is written, so a throw leaves the previous payload and values
    // intact.
    if (payload.size() > PAYLOAD_ROOM)
        throw std::length_error("payload too large for the fake image");
    // Clears the whole room so that no tail of a longer earlier payload remains behind a shorter
    // one.
    memset(payload_start, 0, sizeof payload_start);
    memcpy(payload_start, payload.data(), payload.size());
    payload_compressed_size = static_cast<uint32_t>(payload.size());
    payload_unpacked_size = unpacked_size;
    kernel_mem_size = mem_size;
    kernel_reloc_limit = reloc_limit;
}

}  // namespace fake_build
