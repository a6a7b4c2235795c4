// The three-byte opcode map 0x0F 0x3A, which is VEX/EVEX map 3 as well. Every
// opcode here has ModRM and a one-byte immediate.
#include "opcode_tables.h"

using namespace opcode_build;

namespace {

constexpr opcode_attr MI = M | IB;

constexpr void with_66(opcode_map& m, unsigned first, unsigned last, opcode_attr a)
{
    by_prefix(m, first, last, 0, MI | a, 0, 0);
}

constexpr opcode_map build_escape_map_0f3a()
{
    opcode_map m{};
    with_66(m, 0x00, 0x02, VO);               // VPERMQ, VPERMPD, VPBLENDD
    with_66(m, 0x03, 0x03, EO);               // VALIGND/Q
    with_66(m, 0x04, 0x06, VO);               // VPERMILPS/PD, VPERM2F128
    by_prefix(m, 0x08, MI | EO, MI | V, 0, 0);  // VRNDSCALEPH; ROUNDPS
    with_66(m, 0x09, 0x09, V);                // ROUNDPD
    by_prefix(m, 0x0A, MI | EO, MI | V, 0, 0);  // VRNDSCALESH; ROUNDSS
    with_66(m, 0x0B, 0x0E, V);                // ROUNDSD, BLENDPS/PD, PBLENDW
    by_prefix(m, 0x0F, MI, MI | V, 0, 0);     // PALIGNR
    with_66(m, 0x14, 0x17, V);                // PEXTRB/W/D, EXTRACTPS
    with_66(m, 0x18, 0x19, VO);               // VINSERTF128, VEXTRACTF128
    with_66(m, 0x1A, 0x1B, EO);
    with_66(m, 0x1D, 0x1D, VO);               // VCVTPS2PH
    with_66(m, 0x1E, 0x1F, EO);               // VPCMPU/VPCMP D/Q
    with_66(m, 0x20, 0x22, V);                // PINSRB, INSERTPS, PINSRD/Q
    with_66(m, 0x23, 0x23, EO);               // VSHUFF32X4
    with_66(m, 0x25, 0x25, EO);               // VPTERNLOG
    by_prefix(m, 0x26, 0x27, MI | EO, MI | EO, 0, 0);  // VGETMANT
    with_66(m, 0x30, 0x33, VO);               // KSHIFTR/KSHIFTL
    with_66(m, 0x38, 0x39, VO);               // VINSERTI128, VEXTRACTI128
    with_66(m, 0x3A, 0x3B, EO);
    with_66(m, 0x3E, 0x3F, EO);               // VPCMPU/VPCMP B/W
    with_66(m, 0x40, 0x42, V);                // DPPS, DPPD, MPSADBW
    with_66(m, 0x43, 0x43, EO);               // VSHUFI32X4
    with_66(m, 0x44, 0x44, V);                // PCLMULQDQ
    with_66(m, 0x46, 0x46, VO);               // VPERM2I128
    with_66(m, 0x48, 0x49, VO);               // VPERMIL2PS/PD
    with_66(m, 0x4A, 0x4C, VO);               // VBLENDVPS/PD, VPBLENDVB
    with_66(m, 0x50, 0x51, EO);               // VRANGE
    with_66(m, 0x54, 0x55, EO);               // VFIXUPIMM
    by_prefix(m, 0x56, 0x57, MI | EO, MI | EO, 0, 0);  // VREDUCE
    with_66(m, 0x5C, 0x5F, VO);               // FMA4
    with_66(m, 0x60, 0x63, V);                // PCMPESTRM/I, PCMPISTRM/I
    by_prefix(m, 0x66, 0x67, MI | EO, MI | EO, 0, 0);  // VFPCLASS
    with_66(m, 0x68, 0x6F, VO);               // FMA4
    with_66(m, 0x70, 0x73, EO);               // VPSHLD, VPSHRD
    with_66(m, 0x78, 0x7F, VO);               // FMA4
    by_prefix(m, 0xC2, MI | EO, 0, MI | EO, 0);  // VCMPPH, VCMPSH
    by_prefix(m, 0xCC, MI, 0, 0, 0);          // SHA1RNDS4
    with_66(m, 0xCE, 0xCF, V);                // GF2P8AFFINEQB, GF2P8AFFINEINVQB
    with_66(m, 0xDE, 0xDE, VO);               // VSM3RNDS2
    with_66(m, 0xDF, 0xDF, V);                // AESKEYGENASSIST
    by_prefix(m, 0xF0, 0, 0, MI, MI | VO);    // HRESET; RORX
    return m;
}

}  // namespace

constexpr opcode_map escape_map_0f3a = build_escape_map_0f3a();
