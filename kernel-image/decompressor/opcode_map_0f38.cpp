// The three-byte opcode map 0x0F 0x38, which is VEX/EVEX map 2 as well, and
// the groups its opcodes lead to. No opcode here has an immediate.
#include "opcode_tables.h"

using namespace opcode_build;

namespace {

// An opcode that exists only with 0x66 (legacy, VEX or EVEX by a).
constexpr void with_66(opcode_map& m, unsigned first, unsigned last, opcode_attr a)
{
    by_prefix(m, first, last, 0, a, 0, 0);
}

constexpr opcode_map build_escape_map_0f38()
{
    opcode_map m{};
    by_prefix(m, 0x00, 0x0B, M, M | V, 0, 0);   // SSSE3: MMX, or SSE and VEX/EVEX with 0x66
    with_66(m, 0x0C, 0x0F, M | VO);             // VPERMILPS/PD, VTESTPS/PD
    by_prefix(m, 0x10, 0, M | V, M | EO, 0);    // PBLENDVB, VPSRLVW; VPMOVUSWB
    by_prefix(m, 0x11, 0x12, 0, M | EO, M | EO, 0);
    by_prefix(m, 0x13, 0, M | VO, M | EO, 0);   // VCVTPH2PS; VPMOVUSDW
    by_prefix(m, 0x14, 0x15, 0, M | V, M | EO, 0);  // BLENDVPS/PD, VPRORV/VPROLV; VPMOVUSQW/QD
    with_66(m, 0x16, 0x16, M | VO);             // VPERMPS
    with_66(m, 0x17, 0x17, M | V);              // PTEST
    with_66(m, 0x18, 0x1A, M | VO);             // VBROADCASTSS/SD/F128
    with_66(m, 0x1B, 0x1B, M | EO);
    by_prefix(m, 0x1C, 0x1E, M, M | V, 0, 0);   // PABSB/W/D
    with_66(m, 0x1F, 0x1F, M | EO);             // VPABSQ
    by_prefix(m, 0x20, 0x25, 0, M | V, M | EO, 0);  // PMOVSX; EVEX down-conversions
    by_prefix(m, 0x26, 0x27, 0, M | EO, M | EO, 0); // VPTESTM, VPTESTNM
    by_prefix(m, 0x28, 0x2A, 0, M | V, M | EO, 0);  // PMULDQ, PCMPEQQ, MOVNTDQA; mask moves
    with_66(m, 0x2B, 0x2B, M | V);              // PACKUSDW
    with_66(m, 0x2C, 0x2F, M | VO);             // VMASKMOV, VSCALEF
    by_prefix(m, 0x30, 0x35, 0, M | V, M | EO, 0);  // PMOVZX; EVEX down-conversions
    with_66(m, 0x36, 0x36, M | VO);             // VPERMD
    with_66(m, 0x37, 0x37, M | V);              // PCMPGTQ
    by_prefix(m, 0x38, 0x3A, 0, M | V, M | EO, 0);  // PMINSB/SD/UW; mask moves
    with_66(m, 0x3B, 0x41, M | V);              // PMINUD ... PHMINPOSUW
    with_66(m, 0x42, 0x44, M | EO);             // VGETEXP, VPLZCNT
    with_66(m, 0x45, 0x47, M | VO);             // VPSRLV, VPSRAV, VPSLLV
    by_prefix(m, 0x49, M | VO, M | VO, 0, M | VO);   // LDTILECFG, STTILECFG, TILERELEASE, TILEZERO
    by_prefix(m, 0x4B, 0, M | VO, M | VO, M | VO);   // TILELOADDT1, TILESTORED, TILELOADD
    with_66(m, 0x4C, 0x4F, M | EO);             // VRCP14, VRSQRT14
    by_prefix(m, 0x50, 0x51, M | VO, M | VO, M | VO, M | VO);  // VNNI dot products
    by_prefix(m, 0x52, 0, M | VO, M | EO, M | EO);   // VPDPWSSD; VDPBF16PS; VP4DPWSSD
    by_prefix(m, 0x53, 0, M | VO, 0, M | EO);
    with_66(m, 0x54, 0x55, M | EO);             // VPOPCNT
    with_66(m, 0x58, 0x5A, M | VO);             // VPBROADCASTD/Q, VBROADCASTI128
    with_66(m, 0x5B, 0x5B, M | EO);
    by_prefix(m, 0x5C, 0, 0, M | VO, M | VO);   // TDPBF16PS, TDPFP16PS
    by_prefix(m, 0x5E, M | VO, M | VO, M | VO, M | VO);  // TDPB*D
    with_66(m, 0x62, 0x66, M | EO);             // VPEXPAND, VPCOMPRESS, blends
    by_prefix(m, 0x68, 0, 0, 0, M | EO);        // VP2INTERSECT
    by_prefix(m, 0x6C, M | VO, M | VO, 0, 0);   // TCMMRLFP16PS, TCMMIMFP16PS
    with_66(m, 0x70, 0x71, M | EO);             // VPSHLDV
    by_prefix(m, 0x72, 0, M | EO, M | VO, M | EO);  // VPSHRDVW; VCVTNEPS2BF16; VCVTNE2PS2BF16
    with_66(m, 0x73, 0x73, M | EO);
    with_66(m, 0x75, 0x77, M | EO);             // VPERMI2
    with_66(m, 0x78, 0x79, M | VO);             // VPBROADCASTB/W
    with_66(m, 0x7A, 0x7F, M | EO);             // VPBROADCAST from GPR, VPERMT2
    with_66(m, 0x80, 0x82, M);                  // INVEPT, INVVPID, INVPCID
    with_66(m, 0x83, 0x83, M | EO);             // VPMULTISHIFTQB
    with_66(m, 0x88, 0x8B, M | EO);             // VEXPAND, VCOMPRESS
    with_66(m, 0x8C, 0x8C, M | VO);             // VPMASKMOV
    with_66(m, 0x8D, 0x8D, M | EO);             // VPERMB/W
    with_66(m, 0x8E, 0x8E, M | VO);
    with_66(m, 0x8F, 0x8F, M | EO);             // VPSHUFBITQMB
    with_66(m, 0x90, 0x93, M | VO);             // gathers
    with_66(m, 0x96, 0x99, M | VO);             // FMA 132
    by_prefix(m, 0x9A, 0x9B, 0, M | VO, 0, M | EO);  // FMA 132; V4FMADD
    with_66(m, 0x9C, 0x9F, M | VO);
    with_66(m, 0xA0, 0xA3, M | EO);             // scatters
    with_66(m, 0xA6, 0xA9, M | VO);             // FMA 213
    by_prefix(m, 0xAA, 0xAB, 0, M | VO, 0, M | EO);  // FMA 213; V4FNMADD
    with_66(m, 0xAC, 0xAF, M | VO);
    by_prefix(m, 0xB0, M | VO, M | VO, M | VO, M | VO);  // VCVTNE* conversions
    by_prefix(m, 0xB1, 0, M | VO, M | VO, 0);   // VBCSTNE*
    with_66(m, 0xB4, 0xB5, M | VO);             // VPMADD52
    with_66(m, 0xB6, 0xBF, M | VO);             // FMA 231
    with_66(m, 0xC4, 0xC4, M | EO);             // VPCONFLICT
    op(m, 0xC6, grp(GRP_18) | M | ATTR_EVEX_ONLY);  // gather/scatter prefetches
    op(m, 0xC7, grp(GRP_19) | M | ATTR_EVEX_ONLY);
    by_prefix(m, 0xC8, M, M | EO, 0, 0);        // SHA1NEXTE; VEXP2
    by_prefix(m, 0xC9, M, 0, 0, 0);             // SHA1MSG1
    by_prefix(m, 0xCA, M, M | EO, 0, 0);        // SHA1MSG2; VRCP28
    by_prefix(m, 0xCB, 0xCD, M, M | EO, 0, M | VO);  // SHA256; AVX-512ER; VSHA512
    with_66(m, 0xCF, 0xCF, M | V);              // GF2P8MULB
    by_prefix(m, 0xD8, 0, 0, M, 0);             // AESENCWIDE/AESDECWIDE KL
    by_prefix(m, 0xDA, M | VO, M | VO, M | VO, M | VO);  // VSM3MSG1/2, VSM4KEY4, VSM4RNDS4
    with_66(m, 0xDB, 0xDB, M | V);              // AESIMC
    by_prefix(m, 0xDC, 0xDF, 0, M | V, M, 0);   // AES rounds; Key Locker
    with_66(m, 0xE0, 0xEF, M | VO);             // CMPccXADD
    by_prefix(m, 0xF0, 0xF1, M, M, 0, M);       // MOVBE; CRC32
    op(m, 0xF2, M | VO);                        // ANDN
    op(m, 0xF3, grp(GRP_17) | M | ATTR_VEX_ONLY);    // BLSR, BLSMSK, BLSI
    by_prefix(m, 0xF5, M | VO, M, M | VO, M | VO);   // BZHI, WRUSS, PEXT, PDEP
    by_prefix(m, 0xF6, M, M, M, M | VO);        // WRSS, ADCX, ADOX, MULX
    by_prefix(m, 0xF7, M | VO, M | VO, M | VO, M | VO);  // BEXTR, SHLX, SARX, SHRX
    by_prefix(m, 0xF8, 0, M, M, M);             // MOVDIR64B, ENQCMDS/UWRMSR, ENQCMD/URDMSR
    op(m, 0xF9, M);                             // MOVDIRI
    by_prefix(m, 0xFA, 0xFB, 0, 0, M, 0);       // ENCODEKEY128/256
    by_prefix(m, 0xFC, M, M, M, M);             // AADD, AAND, AXOR, AOR
    return m;
}

// BLSR, BLSMSK, BLSI: VEX without a prefix.
constexpr opcode_group build_group_17()
{
    opcode_group g{};
    for (unsigned reg = 1; reg <= 3; reg++)
        member(g, reg, V | ATTR_VARIANT);
    return g;
}

// The gather/scatter prefetches at /1, /2, /5, /6: EVEX with pp = 0x66.
constexpr opcode_group build_prefetch_group()
{
    opcode_group g{};
    constexpr unsigned members[] = {1, 2, 5, 6};
    for (unsigned reg : members)
        member(g, reg, 0, V);
    return g;
}

}  // namespace

constexpr opcode_map escape_map_0f38 = build_escape_map_0f38();
constexpr opcode_group group_17 = build_group_17();
constexpr opcode_group group_18 = build_prefetch_group();
constexpr opcode_group group_19 = build_prefetch_group();
