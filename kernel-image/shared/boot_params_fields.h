#pragma once
// The boot-parameter block's split fields: a 64-bit value whose header field
// holds only its low 32 bits keeps the high ones in an ext_ field of the block.
#include <stdint.h>

#include <bootproto/boot_params.h>

inline uint64_t join_address(uint32_t low, uint32_t high)
{
    return low | static_cast<uint64_t>(high) << 32;
}

inline uint32_t low32(uint64_t value)
{
    return static_cast<uint32_t>(value);
}

inline uint32_t high32(uint64_t value)
{
    return static_cast<uint32_t>(value >> 32);
}

inline uint64_t boot_params_cmdline(const boot_params* bp)
{
    return join_address(bp->hdr.cmd_line_ptr, bp->ext_cmd_line_ptr);
}
