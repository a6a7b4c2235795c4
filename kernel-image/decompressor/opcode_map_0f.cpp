// The two-byte opcode map (escape 0x0F), which is VEX/EVEX map 1 as well, and
// the groups its opcodes lead to.
#include "opcode_tables.h"

using namespace opcode_build;

namespace {

// Most SSE and AVX integer opcodes: MMX without a prefix, SSE2 and VEX/EVEX with 0x66.
constexpr void mmx_sse2(opcode_map& m, unsigned first, unsigned last)
{
    by_prefix(m, first, last, M, M | V, 0, 0);
}

constexpr opcode_map build_escape_map_0f()
{
    opcode_map m{};
    op(m, 0x00, grp(GRP_6) | M);
    op(m, 0x01, grp(GRP_7) | M);
    op(m, 0x02, 0x03, M);   // LAR, LSL
    // 0x05-0x09 SYSCALL, CLTS, SYSRET, INVD, WBINVD; 0x0B UD2; 0x0E FEMMS: no operand bytes.
    op(m, 0x0D, grp(GRP_P) | M);
    op(m, 0x0F, M | IB);    // 3DNow!: the byte after the operands selects the operation

    by_prefix(m, 0x10, 0x11, M | V, M | V, M | V, M | V);  // MOVUPS/UPD/SS/SD
    by_prefix(m, 0x12, M | V, M | V, M | V, M | V);        // MOVLPS/LPD/SLDUP/DDUP
    by_prefix(m, 0x13, M | V, M | V, 0, 0);
    by_prefix(m, 0x14, 0x15, M | V, M | V, 0, 0);          // UNPCKL/H
    by_prefix(m, 0x16, M | V, M | V, M | V, 0);            // MOVHPS/HPD/SHDUP
    by_prefix(m, 0x17, M | V, M | V, 0, 0);
    op(m, 0x18, grp(GRP_16) | M);
    op(m, 0x19, 0x1F, M);   // hint NOPs, MPX, CLDEMOTE, ENDBR, RDSSP
    op(m, 0x20, 0x23, M);   // MOV to and from control and debug registers

    by_prefix(m, 0x28, 0x29, M | V, M | V, 0, 0);          // MOVAPS/APD
    by_prefix(m, 0x2A, M, M, M | V, M | V);                // CVTPI2PS/PI2PD/SI2SS/SI2SD
    by_prefix(m, 0x2B, M | V, M | V, M, M);                // MOVNTPS/NTPD/NTSS/NTSD
    by_prefix(m, 0x2C, 0x2D, M, M, M | V, M | V);          // CVT(T)PS2PI/PD2PI/SS2SI/SD2SI
    by_prefix(m, 0x2E, 0x2F, M | V, M | V, 0, 0);          // (U)COMISS/SD
    // 0x30-0x35 WRMSR, RDTSC, RDMSR, RDPMC, SYSENTER, SYSEXIT; 0x37 GETSEC.
    op(m, 0x38, esc(2));
    op(m, 0x3A, esc(3));

    // CMOVcc; with VEX the mask-register operations.
    op(m, 0x40, M);
    constexpr unsigned mask_ops[] = {0x41, 0x42, 0x44, 0x45, 0x46, 0x47, 0x4A, 0x4B};
    for (unsigned o : mask_ops) {
        op(m, o, M | V);
        pp_form(m, o, 1, M | V);
    }
    op(m, 0x43, M);
    op(m, 0x48, 0x49, M);
    op(m, 0x4C, 0x4F, M);

    by_prefix(m, 0x50, M | V, M | V, 0, 0);                // MOVMSKPS/PD
    by_prefix(m, 0x51, M | V, M | V, M | V, M | V);        // SQRT
    by_prefix(m, 0x52, 0x53, M | V, 0, M | V, 0);          // RSQRT, RCP
    by_prefix(m, 0x54, 0x57, M | V, M | V, 0, 0);          // AND, ANDN, OR, XOR
    by_prefix(m, 0x58, 0x5A, M | V, M | V, M | V, M | V);  // ADD, MUL, CVT
    by_prefix(m, 0x5B, M | V, M | V, M | V, 0);            // CVTDQ2PS/PS2DQ/TPS2DQ
    by_prefix(m, 0x5C, 0x5F, M | V, M | V, M | V, M | V);  // SUB, MIN, DIV, MAX

    mmx_sse2(m, 0x60, 0x6B);
    by_prefix(m, 0x6C, 0x6D, 0, M | V, 0, 0);              // PUNPCKL/HQDQ
    mmx_sse2(m, 0x6E, 0x6E);                               // MOVD/Q
    by_prefix(m, 0x6F, M, M | V, M | V, M | EO);           // MOVQ, MOVDQA, MOVDQU, VMOVDQU8/16
    by_prefix(m, 0x70, M | IB, M | IB | V, M | IB | V, M | IB | V);  // PSHUFW/D/HW/LW
    op(m, 0x71, grp(GRP_12) | M);
    op(m, 0x72, grp(GRP_13) | M);
    op(m, 0x73, grp(GRP_14) | M);
    mmx_sse2(m, 0x74, 0x76);                               // PCMPEQ
    op(m, 0x77, V);                                        // EMMS, VZEROUPPER/VZEROALL
    // VMREAD; EXTRQ and INSERTQ with two immediates, whose entries the EVEX
    // conversions at the same place cannot share; EVEX conversions.
    by_prefix(m, 0x78, M | V, M | IB | I2, M | EO, M | IB | I2);
    by_prefix(m, 0x79, M | V, M | V, M | EO, M | V);       // VMWRITE, EXTRQ, INSERTQ, conversions
    by_prefix(m, 0x7A, 0x7B, 0, M | EO, M | EO, M | EO);   // EVEX conversions
    by_prefix(m, 0x7C, 0x7D, 0, M | V, 0, M | V);          // HADD, HSUB
    by_prefix(m, 0x7E, M, M | V, M | V, 0);                // MOVD/Q
    by_prefix(m, 0x7F, M, M | V, M | V, M | EO);           // MOVQ, MOVDQA, MOVDQU

    op(m, 0x80, 0x8F, IZ | F64);                           // Jcc Jz
    // SETcc; with VEX the mask-register moves and tests.
    for (unsigned o = 0x90; o <= 0x9F; o++) {
        bool mask = o <= 0x93 || o == 0x98 || o == 0x99;
        op(m, o, mask ? M | V : M);
        if (mask)
            pp_form(m, o, 1, M | V);
    }
    pp_form(m, 0x92, 3, M | V);
    pp_form(m, 0x93, 3, M | V);

    op(m, 0xA0, 0xA1, F64);      // PUSH/POP FS
    // 0xA2 CPUID: no operand bytes.
    op(m, 0xA3, M);              // BT
    op(m, 0xA4, M | IB);         // SHLD Ib
    op(m, 0xA5, M);              // SHLD CL
    op(m, 0xA8, 0xA9, F64);      // PUSH/POP GS
    // 0xAA RSM: no operand bytes.
    op(m, 0xAB, M);              // BTS
    op(m, 0xAC, M | IB);         // SHRD Ib
    op(m, 0xAD, M);              // SHRD CL
    op(m, 0xAE, grp(GRP_15) | M);
    op(m, 0xAF, M);              // IMUL
    op(m, 0xB0, 0xB7, M);        // CMPXCHG, LSS, BTR, LFS, LGS, MOVZX
    by_prefix(m, 0xB8, 0, 0, M, 0);  // POPCNT
    op(m, 0xB9, grp(GRP_10) | M);
    op(m, 0xBA, grp(GRP_8) | M | IB);
    op(m, 0xBB, 0xBF, M);        // BTC, BSF/TZCNT, BSR/LZCNT, MOVSX

    op(m, 0xC0, 0xC1, M);        // XADD
    by_prefix(m, 0xC2, M | IB | V, M | IB | V, M | IB | V, M | IB | V);  // CMPPS/PD/SS/SD
    op(m, 0xC3, M);              // MOVNTI
    by_prefix(m, 0xC4, 0xC5, M | IB, M | IB | V, 0, 0);    // PINSRW, PEXTRW
    by_prefix(m, 0xC6, M | IB | V, M | IB | V, 0, 0);      // SHUFPS/PD
    op(m, 0xC7, grp(GRP_9) | M);
    // 0xC8-0xCF BSWAP: no operand bytes.

    by_prefix(m, 0xD0, 0, M | V, 0, M | V);                // ADDSUBPD/PS
    mmx_sse2(m, 0xD1, 0xD5);
    by_prefix(m, 0xD6, 0, M | V, M, M);                    // MOVQ, MOVQ2DQ, MOVDQ2Q
    mmx_sse2(m, 0xD7, 0xE5);
    by_prefix(m, 0xE6, 0, M | V, M | V, M | V);            // CVTTPD2DQ, CVTDQ2PD, CVTPD2DQ
    mmx_sse2(m, 0xE7, 0xEF);
    by_prefix(m, 0xF0, 0, 0, 0, M | V);                    // LDDQU
    mmx_sse2(m, 0xF1, 0xFE);
    op(m, 0xFF, M);              // UD0
    return m;
}

// PSRLW, PSRAW, PSLLW with an immediate: MMX, or SSE2 and VEX/EVEX with 0x66.
constexpr opcode_group build_group_12()
{
    opcode_group g{};
    member(g, 2, IB, IB | V);
    member(g, 4, IB, IB | V);
    member(g, 6, IB, IB | V);
    return g;
}

// As group 12 for doublewords, with EVEX's rotates at /0 and /1.
constexpr opcode_group build_group_13()
{
    opcode_group g = build_group_12();
    member(g, 0, 0, IB | V);
    member(g, 1, 0, IB | V);
    return g;
}

// PSRLQ, PSLLQ, and with 0x66 PSRLDQ, PSLLDQ.
constexpr opcode_group build_group_14()
{
    opcode_group g{};
    member(g, 2, IB, IB | V);
    member(g, 3, 0, IB | V);
    member(g, 6, IB, IB | V);
    member(g, 7, 0, IB | V);
    return g;
}

// LDMXCSR and STMXCSR are the members with a VEX form (without a prefix).
constexpr opcode_group build_group_15()
{
    opcode_group g{};
    member(g, 2, V | ATTR_VARIANT);
    member(g, 3, V | ATTR_VARIANT);
    return g;
}

}  // namespace

constexpr opcode_map escape_map_0f = build_escape_map_0f();
constexpr opcode_group group_12 = build_group_12();
constexpr opcode_group group_13 = build_group_13();
constexpr opcode_group group_14 = build_group_14();
constexpr opcode_group group_15 = build_group_15();
