#pragma once
// Reference hashes (OpenSSL) and CRC-32, for the fake and for tests that check its work.

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

namespace fake_firmware {

using Sha1 = std::array<uint8_t, 20>;
using Sha256 = std::array<uint8_t, 32>;
using Sha384 = std::array<uint8_t, 48>;

Sha1 sha1(const void* data, size_t size);
Sha256 sha256(const void* data, size_t size);
Sha384 sha384(const void* data, size_t size);
// Hash of several pieces in order.
Sha1 sha1_parts(const std::vector<std::pair<const void*, size_t>>& parts);
Sha256 sha256_parts(const std::vector<std::pair<const void*, size_t>>& parts);
Sha384 sha384_parts(const std::vector<std::pair<const void*, size_t>>& parts);

// The CRC-32 of UEFI's CalculateCrc32 and GPT (IEEE 802.3, reflected, initial and final
// value all ones).
uint32_t crc32(const void* data, size_t size);

}  // namespace fake_firmware
