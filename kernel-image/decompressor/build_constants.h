#pragma once
// Values the image build emits together with the compressed payload.
#include <stdint.h>

extern "C" {
// First byte of the payload's zstd frame.
extern const uint8_t payload_start[];
// Frame plus the 4-byte size trailer.
extern const uint32_t payload_compressed_size;
extern const uint32_t payload_unpacked_size;
extern const uint64_t kernel_mem_size;
// Highest offset from the output that a relocation may patch.
extern const uint64_t kernel_reloc_limit;
extern const uint64_t kernel_code_size;
extern const uint64_t kernel_init_code_offset;
extern const uint64_t kernel_init_code_size;
extern const char kernel_build_banner[];
}
