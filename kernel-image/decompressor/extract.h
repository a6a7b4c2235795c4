#pragma once
// Decompression of the kernel proper into its placement buffer, ELF segment
// placement and relocation.
#include <stddef.h>
#include <stdint.h>

typedef void (*unpack_error_fn)(const char* message);

inline constexpr uint64_t UNPACK_FAILED = ~static_cast<uint64_t>(0);
// Where the kernel proper is linked, physically and virtually.
inline constexpr uint64_t KERNEL_LINK_PHYS = 0x1000000;
inline constexpr uint64_t KERNEL_LINK_VIRT = 0xFFFFFFFF81000000;
inline constexpr uint64_t KERNEL_ALIGN = 0x200000;

// The compressed payload and what the build says about it.
struct payload_view {
    const uint8_t* frame;
    uint32_t compressed_size;
    uint32_t unpacked_size;  // 0: unknown, no output limit
    uint64_t reloc_limit;
    uint64_t buffer_size;    // bytes the caller reserved at output
};

// Bytes both callers reserve for the kernel proper: the larger of the
// decompressed size and the kernel's memory size, rounded up to 2 MiB.
uint64_t kernel_buffer_size();

// Returns the kernel entry's offset from output, or UNPACK_FAILED after one
// call of error. virt is the kernel's virtual placement; KERNEL_LINK_PHYS
// means no relocation.
uint64_t unpack_kernel(uint64_t output, uint64_t virt, unpack_error_fn error);
uint64_t unpack_payload(const payload_view& payload, uint64_t output, uint64_t virt, unpack_error_fn error);

// Reports a zstd error code through error; returns -1.
int report_zstd_error(size_t code, unpack_error_fn error);
