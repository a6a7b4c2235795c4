// Every fixed value and relation of the ovlan image file, checked on the
// whole file against the linked parts it was built from. The image builder
// refuses to write a file that fails any of them; ovlan-check-image runs
// them on a file already written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "image_facts.h"

namespace ovlan {

// Memory from the aligned load address that the image needs while it
// decompresses itself on the legacy path. The entries move the image to
// output + init_size - image_size and decompress in place into output:
//   - zstd's in-place rule: the frame must end at least margin(unpacked)
//     bytes past output + unpacked (the library's documented decompression
//     margin for input placed at the end of the output buffer), and
//   - the placed kernel (kernel_mem_size, and the unpacked payload) must stay
//     below the code and data behind the payload, which keep running.
// init_size = image_size - payload_end + max(kernel_mem_size,
//             unpacked + margin(unpacked) + 4), rounded up to 4 KiB,
// where payload_end is the end of the payload's size trailer (4 bytes
// behind the frame) and all offsets are from _head.
uint64_t required_init_size(const PmFacts& pm);

struct CheckResult {
    size_t checks = 0;
    std::vector<std::string> failures;
    bool ok() const { return failures.empty(); }
};

CheckResult check_image(ByteView image, const SetupFacts& setup, const PmFacts& pm);

} // namespace ovlan
