#pragma once
// The build constants that the image build emits next to the payload, as
// variables a host test sets (fake_build_constants.cpp defines them).
#include <stdint.h>

#include <vector>

namespace fake_build {
inline constexpr uint64_t PAYLOAD_ROOM = 8u << 20;
// Places a compressed payload (frame and trailer) and its build values.
void set_payload(const std::vector<uint8_t>& payload, uint32_t unpacked_size, uint64_t mem_size,
                 uint64_t reloc_limit);
}  // namespace fake_build
