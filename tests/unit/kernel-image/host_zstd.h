#pragma once
// The system's libzstd, loaded at run time: the test binaries link the image's
// own freestanding decoder, whose symbols have the same names, so the system
// library is reached through dlsym only.
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace host_zstd {

// A payload as the image build makes it: one frame with a content checksum,
// no content-size field, a 128 MiB window, then the u32 decompressed size.
std::vector<uint8_t> compress_payload(const std::vector<uint8_t>& image, int level = 3);

// One-shot decompression with the system library; returns the length or a zstd error code.
size_t decompress(void* dst, size_t capacity, const void* src, size_t size);
bool is_error(size_t code);

}  // namespace host_zstd
