// Bytes of the image tools: the bounded view with its overflow-safe arithmetic and the
// host helpers (tools/uki), and the file helpers the tools share.
#pragma once

#include <host_bytes.h>
#include <file_io.h>

namespace ovlan {

using uki::read_file;
using uki::write_file_atomically;

} // namespace ovlan
