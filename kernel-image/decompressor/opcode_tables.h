#pragma once
// The opcode attribute tables and the compile-time helpers that write them.
// Only the table files and the lookups include this header.
#include "opcode_attr.h"

struct opcode_table {
    opcode_attr at[256];
};
struct group_table {
    opcode_attr at[8];
};

// A map with its last-prefix (or VEX pp) variants: [0] is the main table,
// [1] 0x66, [2] 0xF3, [3] 0xF2. A variant with no entry at all counts as missing.
struct opcode_map {
    opcode_table variant[LAST_PREFIX_IDS];
};
struct opcode_group {
    group_table variant[LAST_PREFIX_IDS];
};

// Hidden, so that code reaches the tables position-relatively: an address
// loaded through the GOT that the linker cannot turn into a LEA would leave a
// dynamic relocation in the image.
#pragma GCC visibility push(hidden)

extern const opcode_table primary_map;
extern const opcode_map escape_map_0f;    // escape 1; also VEX/EVEX map 1
extern const opcode_map escape_map_0f38;  // escape 2; also VEX/EVEX map 2
extern const opcode_map escape_map_0f3a;  // escape 3; also VEX/EVEX map 3
extern const opcode_map evex_map_4;
extern const opcode_map evex_map_5;
extern const opcode_map evex_map_6;
extern const opcode_map avx_map_7;
extern const opcode_table xop_map_8;
extern const opcode_table xop_map_9;
extern const opcode_table xop_map_10;

// Group ids, numbered in the order of the published group names.
enum : unsigned {
    GRP_1 = 1,         // 0x80-0x83
    GRP_1A = 2,        // 0x8F
    GRP_2 = 3,         // 0xC0, 0xC1, 0xD0-0xD3
    GRP_4 = 4,         // 0xFE
    GRP_5 = 5,         // 0xFF
    GRP_3_BYTE = 6,    // 0xF6
    GRP_3 = 7,         // 0xF7
    GRP_6 = 8,         // 0x0F 0x00
    GRP_7 = 9,         // 0x0F 0x01
    GRP_8 = 10,        // 0x0F 0xBA
    GRP_9 = 11,        // 0x0F 0xC7
    GRP_10 = 12,       // 0x0F 0xB9
    GRP_11_BYTE = 13,  // 0xC6
    GRP_11 = 14,       // 0xC7
    GRP_12 = 15,       // 0x0F 0x71
    GRP_13 = 16,       // 0x0F 0x72
    GRP_14 = 17,       // 0x0F 0x73
    GRP_15 = 18,       // 0x0F 0xAE
    GRP_16 = 19,       // 0x0F 0x18
    GRP_17 = 20,       // VEX 0x0F38 0xF3
    GRP_18 = 21,       // EVEX 0x0F38 0xC6
    GRP_19 = 22,       // EVEX 0x0F38 0xC7
    GRP_P = 23,        // 0x0F 0x0D
    GRP_XOP9_01 = 24,  // XOP map 9 0x01
    GRP_XOP9_02 = 25,  // XOP map 9 0x02
    GRP_XOP9_12 = 26,  // XOP map 9 0x12
    GRP_XOPA_12 = 27,  // XOP map 10 0x12
};

// Groups whose members differ; every other group's members share the
// attributes of the opcode entry and have no table.
extern const opcode_group group_5;
extern const opcode_group group_3_byte;
extern const opcode_group group_3;
extern const opcode_group group_12;
extern const opcode_group group_13;
extern const opcode_group group_14;
extern const opcode_group group_15;
extern const opcode_group group_17;
extern const opcode_group group_18;
extern const opcode_group group_19;

#pragma GCC visibility pop

namespace opcode_build {

// Shorthands of the table files.
constexpr opcode_attr pfx(unsigned id) { return id; }
constexpr opcode_attr esc(unsigned id) { return id << ATTR_ESCAPE_SHIFT; }
constexpr opcode_attr grp(unsigned id) { return id << ATTR_GROUP_SHIFT; }
inline constexpr opcode_attr M = ATTR_MODRM;
inline constexpr opcode_attr IB = IMM_BYTE << ATTR_IMM_SHIFT;
inline constexpr opcode_attr IW = IMM_WORD << ATTR_IMM_SHIFT;
inline constexpr opcode_attr ID = IMM_DWORD << ATTR_IMM_SHIFT;
inline constexpr opcode_attr IP = IMM_FAR_POINTER << ATTR_IMM_SHIFT;
inline constexpr opcode_attr IZ = IMM_OPERAND_32 << ATTR_IMM_SHIFT;
inline constexpr opcode_attr IV = IMM_OPERAND << ATTR_IMM_SHIFT;
inline constexpr opcode_attr I2 = ATTR_SECOND_IMM;
inline constexpr opcode_attr F64 = ATTR_FORCE64;
inline constexpr opcode_attr MOFFS = ATTR_MOFFSET;
inline constexpr opcode_attr I64 = ATTR_INVALID_64;
inline constexpr opcode_attr ES = ATTR_EVEX_SCALABLE;
// Valid with legacy encoding and with VEX/EVEX; with VEX/EVEX only; with EVEX only.
inline constexpr opcode_attr V = ATTR_VEX_OK;
inline constexpr opcode_attr VO = ATTR_VEX_OK | ATTR_VEX_ONLY;
inline constexpr opcode_attr EO = ATTR_VEX_OK | ATTR_EVEX_ONLY;

// Never defined: a table build that writes one entry twice reaches it and
// so is no constant expression, which fails the compile.
void opcode_entry_written_twice();

constexpr void put(opcode_table& t, unsigned op, opcode_attr a)
{
    if (t.at[op] != 0)
        opcode_entry_written_twice();
    t.at[op] = a;
}
constexpr void put(opcode_table& t, unsigned first, unsigned last, opcode_attr a)
{
    for (unsigned op = first; op <= last; op++)
        put(t, op, a);
}

// An opcode whose attributes do not depend on a mandatory prefix; a VEX or
// EVEX form with pp = 0 reads the same entry.
constexpr void op(opcode_map& m, unsigned opcode, opcode_attr a)
{
    put(m.variant[0], opcode, a);
}
constexpr void op(opcode_map& m, unsigned first, unsigned last, opcode_attr a)
{
    for (unsigned o = first; o <= last; o++)
        op(m, o, a);
}

// A form that only VEX/EVEX reach, with pp = 1 (0x66), 2 (0xF3) or 3 (0xF2):
// their lookup always takes the pp variant.
constexpr void pp_form(opcode_map& m, unsigned opcode, unsigned pp, opcode_attr a)
{
    put(m.variant[pp], opcode, a);
}

// An opcode whose meaning the last of 0x66, 0xF3 and 0xF2 selects (and VEX pp
// likewise): one attribute word per prefix, none / 0x66 / 0xF3 / 0xF2.
constexpr void by_prefix(opcode_map& m, unsigned opcode, opcode_attr none, opcode_attr p66, opcode_attr pf3,
                         opcode_attr pf2)
{
    put(m.variant[0], opcode, none | ATTR_VARIANT);
    put(m.variant[1], opcode, p66);
    put(m.variant[2], opcode, pf3);
    put(m.variant[3], opcode, pf2);
}
constexpr void by_prefix(opcode_map& m, unsigned first, unsigned last, opcode_attr none, opcode_attr p66,
                         opcode_attr pf3, opcode_attr pf2)
{
    for (unsigned o = first; o <= last; o++)
        by_prefix(m, o, none, p66, pf3, pf2);
}

// A group member, by ModRM reg field, with its attributes for each last-prefix
// id (or pp); a member without variants gives only the first.
constexpr void member(opcode_group& g, unsigned reg, opcode_attr a)
{
    g.variant[0].at[reg] = a;
}
constexpr void member(opcode_group& g, unsigned reg, opcode_attr none, opcode_attr p66)
{
    g.variant[0].at[reg] = none | ATTR_VARIANT;
    g.variant[1].at[reg] = p66;
}

template <unsigned N> constexpr bool any_entry(const opcode_attr (&entries)[N])
{
    for (opcode_attr a : entries)
        if (a != 0)
            return true;
    return false;
}

}  // namespace opcode_build
