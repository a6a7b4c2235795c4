// The object file through which the payload and its build constants enter
// the link of the protected-mode part: section ".payload" with the symbol
// payload_start, and the constants the image's code reads by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_payload.h"

namespace ovlan {

inline constexpr const char* payload_section = ".payload";
inline constexpr const char* constants_section = ".rodata.ovlan_build";
// The banner's length is capped so that the image's build data stays small.
inline constexpr size_t banner_max = 255;

struct Payload {
    std::vector<uint8_t> bytes;  // the zstd frame, then the u32 decompressed size
    uint32_t unpacked_size = 0;
};

bool make_payload(const KernelPlan& plan, int level, Payload* payload, std::string* error);

// An ELF64 relocatable object for x86-64 defining (hidden, global):
// payload_start, payload_compressed_size and payload_unpacked_size (u32),
// kernel_mem_size, kernel_reloc_limit, kernel_code_size,
// kernel_init_code_offset, kernel_init_code_size (u64) and
// kernel_build_banner (NUL-terminated).
std::vector<uint8_t> payload_object(const Payload& payload, const KernelPlan& plan, const std::string& banner);

} // namespace ovlan
