// The opcode maps that only VEX/EVEX reach: EVEX map 4 (legacy integer
// instructions promoted by APX), EVEX maps 5 and 6 (half-precision floating
// point) and map 7 (user-mode MSR access).
#include "opcode_tables.h"

using namespace opcode_build;

namespace {

// A promoted instruction whose operand size EVEX scales to 16 bits with pp = 0x66.
constexpr void scalable(opcode_map& m, unsigned opcode, opcode_attr a)
{
    by_prefix(m, opcode, a | EO | ES, a | EO | ES, 0, 0);
}

constexpr opcode_map build_evex_map_4()
{
    opcode_map m{};
    // ADD, OR, ADC, SBB, AND, SUB, XOR with a new destination; CCMPscc at 0x38-0x3B.
    for (unsigned base = 0x00; base <= 0x38; base += 0x08) {
        op(m, base, M | EO);
        scalable(m, base + 1, M);
        op(m, base + 2, M | EO);
        scalable(m, base + 3, M);
    }
    scalable(m, 0x24, M | IB);   // SHLD Ib
    scalable(m, 0x2C, M | IB);   // SHRD Ib
    // CMOVcc / CFCMOVcc, and SETcc with zero-upper by 0xF2.
    for (unsigned o = 0x40; o <= 0x4F; o++)
        by_prefix(m, o, M | EO | ES, M | EO | ES, 0, M | EO);
    scalable(m, 0x60, M);        // MOVBE
    scalable(m, 0x61, M);
    by_prefix(m, 0x65, 0, M | EO, 0, 0);            // WRUSS
    by_prefix(m, 0x66, M | EO, M | EO, M | EO, 0);  // WRSS, ADCX, ADOX
    scalable(m, 0x69, M | IZ);   // IMUL Iz
    scalable(m, 0x6B, M | IB);   // IMUL Ib
    op(m, 0x80, grp(GRP_1) | M | IB | EO);
    op(m, 0x81, grp(GRP_1) | M | IZ | EO | ES);
    op(m, 0x83, grp(GRP_1) | M | IB | EO | ES);
    op(m, 0x84, M | EO);         // CTESTscc
    scalable(m, 0x85, M);
    scalable(m, 0x88, M);        // POPCNT
    op(m, 0x8F, M | EO | F64);   // POP2
    scalable(m, 0xA5, M);        // SHLD CL
    scalable(m, 0xAD, M);        // SHRD CL
    scalable(m, 0xAF, M);        // IMUL
    op(m, 0xC0, grp(GRP_2) | M | IB | EO);
    op(m, 0xC1, grp(GRP_2) | M | IB | EO | ES);
    op(m, 0xD0, grp(GRP_2) | M | EO);
    op(m, 0xD1, grp(GRP_2) | M | EO | ES);
    op(m, 0xD2, grp(GRP_2) | M | EO);
    op(m, 0xD3, grp(GRP_2) | M | EO | ES);
    by_prefix(m, 0xF0, M | EO, 0, M | EO, 0);                // CRC32; INVEPT
    by_prefix(m, 0xF1, M | EO | ES, M | EO | ES, M | EO, 0);  // CRC32; INVVPID
    by_prefix(m, 0xF2, 0, 0, M | EO, 0);                      // INVPCID
    scalable(m, 0xF4, M);        // TZCNT
    scalable(m, 0xF5, M);        // LZCNT
    op(m, 0xF6, grp(GRP_3_BYTE) | M | EO);
    op(m, 0xF7, grp(GRP_3) | M | EO | ES);
    by_prefix(m, 0xF8, 0, M | EO, M | EO, M | EO);  // MOVDIR64B, ENQCMDS/UWRMSR, ENQCMD/URDMSR
    op(m, 0xF9, M | EO);                            // MOVDIRI
    op(m, 0xFE, grp(GRP_4) | M | EO);
    op(m, 0xFF, grp(GRP_5) | M | EO | ES);          // INC, DEC, PUSH2
    return m;
}

constexpr opcode_map build_evex_map_5()
{
    opcode_map m{};
    constexpr opcode_attr E = M | EO;
    by_prefix(m, 0x10, 0x11, 0, 0, E, 0);     // VMOVSH
    by_prefix(m, 0x1D, E, E, 0, 0);           // VCVTSS2SH, VCVTPS2PHX
    by_prefix(m, 0x2A, 0, 0, E, 0);           // VCVTSI2SH
    by_prefix(m, 0x2C, 0x2D, 0, 0, E, 0);     // VCVT(T)SH2SI
    by_prefix(m, 0x2E, 0x2F, E, 0, 0, 0);     // V(U)COMISH
    by_prefix(m, 0x51, E, 0, E, 0);           // VSQRTPH/SH
    by_prefix(m, 0x58, 0x59, E, 0, E, 0);     // VADD, VMUL
    by_prefix(m, 0x5A, E, E, E, E);           // conversions to and from double
    by_prefix(m, 0x5B, E, E, E, 0);           // conversions to and from doublewords
    by_prefix(m, 0x5C, 0x5F, E, 0, E, 0);     // VSUB, VMIN, VDIV, VMAX
    by_prefix(m, 0x6E, 0, E, 0, 0);           // VMOVW
    by_prefix(m, 0x78, 0x79, E, E, E, 0);     // unsigned conversions
    by_prefix(m, 0x7A, 0, E, 0, E);
    by_prefix(m, 0x7B, 0, E, E, 0);
    by_prefix(m, 0x7C, E, E, 0, 0);           // word conversions
    by_prefix(m, 0x7D, E, E, E, E);
    by_prefix(m, 0x7E, 0, E, 0, 0);           // VMOVW
    return m;
}

constexpr opcode_map build_evex_map_6()
{
    opcode_map m{};
    constexpr opcode_attr E = M | EO;
    by_prefix(m, 0x13, E, E, 0, 0);           // VCVTSH2SS, VCVTPH2PSX
    by_prefix(m, 0x2C, 0x2D, 0, E, 0, 0);     // VSCALEF
    by_prefix(m, 0x42, 0x43, 0, E, 0, 0);     // VGETEXP
    by_prefix(m, 0x4C, 0x4F, 0, E, 0, 0);     // VRCP, VRSQRT
    by_prefix(m, 0x56, 0x57, 0, 0, E, E);     // complex FMA
    by_prefix(m, 0x96, 0x9F, 0, E, 0, 0);     // FMA 132
    by_prefix(m, 0xA6, 0xAF, 0, E, 0, 0);     // FMA 213
    by_prefix(m, 0xB6, 0xBF, 0, E, 0, 0);     // FMA 231
    by_prefix(m, 0xD6, 0xD7, 0, 0, E, E);     // complex multiply
    return m;
}

constexpr opcode_map build_avx_map_7()
{
    opcode_map m{};
    by_prefix(m, 0xF8, 0, 0, M | ID | VO, M | ID | VO);  // UWRMSR, URDMSR with an MSR number
    return m;
}

}  // namespace

constexpr opcode_map evex_map_4 = build_evex_map_4();
constexpr opcode_map evex_map_5 = build_evex_map_5();
constexpr opcode_map evex_map_6 = build_evex_map_6();
constexpr opcode_map avx_map_7 = build_avx_map_7();
