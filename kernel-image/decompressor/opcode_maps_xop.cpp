// AMD's XOP opcode maps 8, 9 and 10. Every opcode has ModRM; map 8 adds a
// one-byte immediate, map 10 a doubleword.
#include "opcode_tables.h"

using namespace opcode_build;

namespace {

template <unsigned N> constexpr void put_all(opcode_table& t, const unsigned (&opcodes)[N], opcode_attr a)
{
    for (unsigned o : opcodes)
        put(t, o, a);
}

constexpr opcode_table build_xop_map_8()
{
    opcode_table t{};
    // Multiply-accumulate, VPCMOV, VPPERM, VPROT by an immediate, VPCOM.
    constexpr unsigned opcodes[] = {0x85, 0x86, 0x87, 0x8E, 0x8F, 0x95, 0x96, 0x97, 0x9E, 0x9F, 0xA2, 0xA3, 0xA6,
                                    0xB6, 0xC0, 0xC1, 0xC2, 0xC3, 0xCC, 0xCD, 0xCE, 0xCF, 0xEC, 0xED, 0xEE, 0xEF};
    put_all(t, opcodes, M | IB | V);
    return t;
}

constexpr opcode_table build_xop_map_9()
{
    opcode_table t{};
    put(t, 0x01, grp(GRP_XOP9_01) | M | V);  // BLCFILL, BLSFILL, BLCS, TZMSK, BLCIC, BLSIC, T1MSKC
    put(t, 0x02, grp(GRP_XOP9_02) | M | V);  // BLCMSK, BLCI
    put(t, 0x12, grp(GRP_XOP9_12) | M | V);  // LLWPCB, SLWPCB
    // VFRCZ, VPROT/VPSHL/VPSHA by register, horizontal adds and subtracts.
    constexpr unsigned opcodes[] = {0x80, 0x81, 0x82, 0x83, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
                                    0x98, 0x99, 0x9A, 0x9B, 0xC1, 0xC2, 0xC3, 0xC6, 0xC7, 0xCB, 0xD1, 0xD2,
                                    0xD3, 0xD6, 0xD7, 0xDB, 0xE1, 0xE2, 0xE3};
    put_all(t, opcodes, M | V);
    return t;
}

constexpr opcode_table build_xop_map_10()
{
    opcode_table t{};
    put(t, 0x10, M | ID | V);                     // BEXTR
    put(t, 0x12, grp(GRP_XOPA_12) | M | ID | V);  // LWPINS, LWPVAL
    return t;
}

}  // namespace

constexpr opcode_table xop_map_8 = build_xop_map_8();
constexpr opcode_table xop_map_9 = build_xop_map_9();
constexpr opcode_table xop_map_10 = build_xop_map_10();
