#pragma once
// The attribute word the opcode tables hold for every opcode, and the lookups
// into those tables. The tables themselves are read-only data; the pointer
// arrays that reach them are filled at run time by insn_tables_init, because
// the image may hold no pointer tables in initialised data.
#include <stdint.h>

using opcode_attr = uint32_t;

// Bits 0-4: the prefix id of a prefix byte.
enum : unsigned {
    PFX_OPERAND_SIZE = 1,  // 0x66
    PFX_REP = 2,           // 0xF3
    PFX_REPNE = 3,         // 0xF2
    PFX_LOCK = 4,          // 0xF0
    PFX_CS = 5,            // 0x2E
    PFX_DS = 6,            // 0x3E
    PFX_ES = 7,            // 0x26
    PFX_FS = 8,            // 0x64
    PFX_GS = 9,            // 0x65
    PFX_SS = 10,           // 0x36
    PFX_ADDRESS_SIZE = 11, // 0x67
    PFX_REX = 12,          // 0x40-0x4F
    PFX_VEX2 = 13,         // 0xC5
    PFX_VEX3 = 14,         // 0xC4
    PFX_EVEX = 15,         // 0x62
    PFX_REX2 = 16,         // 0xD5
    PFX_XOP = 17,          // 0x8F
};
// Ids 1-3 are the last-prefix ids that select table variants; 1-11 are legacy prefixes.
inline constexpr unsigned LAST_PREFIX_IDS = 4;
inline constexpr unsigned LAST_LEGACY_PREFIX = PFX_ADDRESS_SIZE;

// Bits 12-14: the immediate type.
enum : unsigned {
    IMM_NONE = 0,
    IMM_BYTE = 1,
    IMM_WORD = 2,
    IMM_DWORD = 3,
    IMM_QWORD = 4,
    IMM_FAR_POINTER = 5,  // an offset of operand size, then a 16-bit selector
    IMM_OPERAND_32 = 6,   // operand size, at most 32 bits
    IMM_OPERAND = 7,      // operand size, up to 64 bits
};

inline constexpr opcode_attr ATTR_PREFIX_MASK = 0x1F;
inline constexpr unsigned ATTR_ESCAPE_SHIFT = 5;    // 1 = 0x0F, 2 = 0x0F 0x38, 3 = 0x0F 0x3A
inline constexpr opcode_attr ATTR_ESCAPE_MASK = 0x3u << ATTR_ESCAPE_SHIFT;
inline constexpr unsigned ATTR_GROUP_SHIFT = 7;     // the ModRM reg field selects the member
inline constexpr opcode_attr ATTR_GROUP_MASK = 0x1Fu << ATTR_GROUP_SHIFT;
inline constexpr unsigned ATTR_IMM_SHIFT = 12;
inline constexpr opcode_attr ATTR_IMM_MASK = 0x7u << ATTR_IMM_SHIFT;
inline constexpr opcode_attr ATTR_MODRM = 1u << 15;
inline constexpr opcode_attr ATTR_FORCE64 = 1u << 16;       // operand size 64 bits in 64-bit mode
inline constexpr opcode_attr ATTR_SECOND_IMM = 1u << 17;    // a one-byte immediate follows
inline constexpr opcode_attr ATTR_MOFFSET = 1u << 18;       // memory offset of address size
inline constexpr opcode_attr ATTR_VARIANT = 1u << 19;       // last-prefix variants exist
inline constexpr opcode_attr ATTR_VEX_OK = 1u << 20;        // valid with a VEX or XOP prefix
inline constexpr opcode_attr ATTR_VEX_ONLY = 1u << 21;
inline constexpr opcode_attr ATTR_EVEX_ONLY = 1u << 22;
inline constexpr opcode_attr ATTR_EVEX_SCALABLE = 1u << 25; // EVEX operand size scalable by pp
inline constexpr opcode_attr ATTR_INVALID_64 = 1u << 26;    // invalid in 64-bit mode

inline constexpr unsigned GROUP_IDS = 32;
inline constexpr unsigned AVX_MAPS = 8;   // VEX/EVEX map numbers 1-7
inline constexpr unsigned XOP_FIRST_MAP = 8;
inline constexpr unsigned XOP_MAPS = 24;  // XOP map numbers 8-31

constexpr unsigned attr_prefix_id(opcode_attr a) { return a & ATTR_PREFIX_MASK; }
constexpr unsigned attr_escape_id(opcode_attr a) { return (a & ATTR_ESCAPE_MASK) >> ATTR_ESCAPE_SHIFT; }
constexpr unsigned attr_group_id(opcode_attr a) { return (a & ATTR_GROUP_MASK) >> ATTR_GROUP_SHIFT; }
constexpr unsigned attr_imm_type(opcode_attr a) { return (a & ATTR_IMM_MASK) >> ATTR_IMM_SHIFT; }
constexpr bool attr_is_legacy_prefix(opcode_attr a)
{
    return attr_prefix_id(a) >= PFX_OPERAND_SIZE && attr_prefix_id(a) <= LAST_LEGACY_PREFIX;
}

// Fills the pointer arrays behind the lookups; must run before the first decode.
void insn_tables_init();

// The one-byte opcode map (prefix bytes included).
opcode_attr attr_primary(uint8_t opcode);
// The escape map named by esc_attr's escape id; an entry with last-prefix
// variants gives the variant of last_prefix_id (0 for none, 1-3).
opcode_attr attr_escape(uint8_t opcode, unsigned last_prefix_id, opcode_attr esc_attr);
// The member of grp_attr's group that the ModRM reg field selects, joined
// with the attributes the whole group shares.
opcode_attr attr_group(uint8_t modrm, unsigned last_prefix_id, opcode_attr grp_attr);
// VEX/EVEX maps 1-7 with their pp variants; 0 for any other map.
opcode_attr attr_avx(uint8_t opcode, unsigned map, unsigned pp);
// XOP maps 8-31 (tables exist for 8, 9 and 10); 0 for any other map.
opcode_attr attr_xop(uint8_t opcode, unsigned map);
