// Reading inputs whole and writing the output atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_bytes.h"

namespace uki {

// Reads a regular file of at most 4 GiB (the limit of a PE section).
bool read_file(const std::string& path, std::vector<uint8_t>* out, std::string* error);

// Writes a temporary file next to `path` and renames it over `path`; on any
// failure the temporary file is removed and `path` is left as it was.
bool write_file_atomically(const std::string& path, ByteView bytes, std::string* error);

} // namespace uki
