#pragma once
// Table-driven x86 instruction decoder for 64-bit and 32-bit code: legacy,
// REX, REX2, VEX, EVEX and XOP prefixes and the forced-emulation prefix. The
// #VC handler learns from it the prefixes, opcode, operand and address
// sizes, immediates and length of the instruction that raised the exception.
//
// The caller clears a decoded_insn, sets the byte window, opnd_bytes (4),
// addr_bytes (8 in 64-bit mode, 4 otherwise) and x86_64, then runs a stage.
// Each stage runs the earlier ones whose got flag is clear and returns 0,
// INSN_ERR_NO_DATA (the instruction runs past the window) or
// INSN_ERR_INVALID (an invalid encoding). insn_tables_init must have run.
#include <stdint.h>

#include "opcode_attr.h"

inline constexpr int INSN_ERR_INVALID = -22;
inline constexpr int INSN_ERR_NO_DATA = -61;

// One part of the instruction: its value (little-endian bytes, one- and
// two-byte displacements and immediates sign-extended), whether its stage has
// run, and how many bytes it took.
struct insn_field {
    union {
        int32_t value;
        uint8_t bytes[4];
    };
    uint8_t got;
    uint8_t nbytes;
};

struct decoded_insn {
    // Up to four distinct legacy prefix bytes; bytes[3] holds the last one
    // seen. nbytes counts every prefix byte taken, repeats included.
    insn_field prefixes;
    insn_field rex_prefix;    // REX (one byte) or REX2 (0xD5 and its payload)
    insn_field vex_prefix;    // VEX2 (with a made-up third byte), VEX3, EVEX or XOP
    insn_field opcode;        // up to three bytes
    insn_field modrm;
    insn_field sib;
    insn_field displacement;
    insn_field immediate1;    // an eight-byte immediate is split: low half here,
    insn_field immediate2;    // high half here; a far pointer's selector; ENTER's second
    int32_t emulate_prefix_size;  // 5 after a forced-emulation prefix
    opcode_attr attr;
    uint8_t opnd_bytes;
    uint8_t addr_bytes;
    uint8_t length;
    uint8_t x86_64;
    const uint8_t* window_start;
    const uint8_t* window_end;    // one past the last byte that may be read
    const uint8_t* next_byte;
};

int decode_prefixes(decoded_insn* insn);
int decode_opcode(decoded_insn* insn);
int decode_modrm(decoded_insn* insn);
int decode_sib(decoded_insn* insn);
int decode_displacement(decoded_insn* insn);
// The immediates: a complete decode, which sets length.
int insn_decode(decoded_insn* insn);

// Whether 0xF2 or 0xF3 is among the legacy prefixes (decoding them first if needed).
bool repeat_prefix_present(decoded_insn* insn);
