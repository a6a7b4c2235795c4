#pragma once
// Running the instruction decoder on test bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "insn_decoder.h"

namespace insn_test {

// A decode the way the #VC handler sets one up: a cleared record, operand
// size 4, address size 8 in 64-bit mode (4 otherwise), the given window.
inline int decode(const uint8_t* bytes, size_t window, bool x86_64, decoded_insn* insn)
{
    *insn = {};
    insn->window_start = bytes;
    insn->window_end = bytes + window;
    insn->next_byte = bytes;
    insn->opnd_bytes = 4;
    insn->addr_bytes = x86_64 ? 8 : 4;
    insn->x86_64 = x86_64;
    return insn_decode(insn);
}

// "0f 01 f9" -> {0x0F, 0x01, 0xF9}
inline std::vector<uint8_t> parse_hex(const char* text)
{
    std::vector<uint8_t> out;
    unsigned value;
    int used;
    while (sscanf(text, " %2x%n", &value, &used) == 1) {
        out.push_back(static_cast<uint8_t>(value));
        text += used;
    }
    return out;
}

inline std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        snprintf(buf, sizeof buf, "%s%02x", s.empty() ? "" : " ", b);
        s += buf;
    }
    return s;
}

}  // namespace insn_test
