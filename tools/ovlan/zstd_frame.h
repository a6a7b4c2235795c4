// The payload's zstd frame, made and read with the host libzstd: one frame,
// content checksum on, no content-size field, a 128 MiB window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace ovlan {

inline constexpr int default_compression_level = 19;
inline constexpr int payload_window_log = 27;
// Frame header descriptor (checksum flag only) and window descriptor (2^27).
inline constexpr uint8_t payload_frame_descriptor = 0x04;
inline constexpr uint8_t payload_window_descriptor = 0x88;
inline constexpr uint32_t zstd_frame_magic = 0xFD2FB528;

bool compress_frame(ByteView input, int level, std::vector<uint8_t>* frame, std::string* error);

// Size of the frame that starts `bytes` (bytes behind it are ignored).
bool frame_size(ByteView bytes, size_t* size, std::string* error);

// Decompresses exactly one frame into a buffer of `capacity` bytes and
// checks its content checksum.
bool decompress_frame(ByteView frame, size_t capacity, std::vector<uint8_t>* out, std::string* error);

// Bytes that in-place decompression needs beyond the decompressed size: with
// the frame placed so that it ends at least this far past the end of the
// decompressed data, the output never overtakes the input still to be read.
uint64_t in_place_margin(uint64_t unpacked_size);

// Decompresses the frame found at `frame_at` of `buffer` into the start of
// the same buffer, as the legacy path does inside the moved image.
bool decompress_in_place(std::vector<uint8_t>* buffer, size_t frame_at, size_t frame_len, size_t capacity,
                         std::string* error);

} // namespace ovlan
