// The instruction decoder against libzydis 4.0 over a generated corpus:
// prefix sets x opcode maps x every opcode x ModRM/SIB/displacement forms,
// followed by immediate bytes, in 64-bit and 32-bit mode, each decoded in a
// 15-byte window as the #VC handler does. Where both decoders take the
// bytes, the length and every field both report must agree; where only one
// takes them, or a field differs, the case must fall under one of the
// documented disagreements below, and every documented disagreement must
// still occur.
//
// zydis runs in its AMD-branch mode: 0x66 shortens near branches to 16 bits,
// as on the AMD processors of SEV guests and as the decoder does.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "insn_decoder.h"
#include "insn_test_support.h"

namespace {

// Both decoders get exactly this many readable bytes. The longest header that run_corpus() builds
// is 9 bytes (four legacy prefixes, two escape bytes, opcode, ModRM, SIB), so filler remains
// behind every header for displacements and immediates.
constexpr size_t WINDOW = 15;

// ---------------------------------------------------------------------------
// The corpus

struct PrefixSet {
    const char* name;
    std::vector<uint8_t> bytes;
    // Which opcode maps follow: legacy sets take each escape in turn; VEX,
    // EVEX, XOP and REX2 sets name their map themselves.
    bool escapes;
};

// The order matters: map_number() uses the first three escape choices as the numbers 1 to 3, and
// describe() indexes its name array with the value. With own, no escape bytes are written, because
// the prefix bytes of the set already carry the map.
enum class Map { primary, m0f, m0f38, m0f3a, own };

struct Form {
    uint8_t modrm_base;  // mod and rm; the reg field is added per case
    int sib;             // -1 for none
};

// ModRM: register form, [reg], RIP/disp32, SIB with and without a base,
// the 16-bit disp16 form, disp8, disp32.
const Form legacy_forms[] = {
    {0xC0, -1}, {0xC1, -1}, {0x00, -1}, {0x05, -1}, {0x04, 0x25}, {0x04, 0x08},
    {0x06, -1}, {0x43, -1}, {0x44, 0x48}, {0x87, -1}, {0x84, 0x8D},
};
// Used for the VEX, EVEX and XOP sets. REX2 sets also name their own map, but run_corpus() gives
// them legacy_forms.
const Form vex_forms[] = {{0xC0, -1}, {0x00, -1}, {0x05, -1}, {0x04, 0x25}, {0x43, -1}, {0x87, -1}};

// Displacement and immediate bytes; the first has its top bit set, so that
// sign extension shows.
const uint8_t filler[WINDOW] = {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8,
                                0x19, 0x2A, 0x3B, 0x4C, 0x5D, 0x6E, 0x7F};

// Thirteen sets serve both modes and eleven more are added in 64-bit mode. The pairs "66 f3" and
// "f3 66" hold the same prefixes in both orders, because the decoder picks the opcode variant by
// the last one.
std::vector<PrefixSet> legacy_sets(bool x86_64)
{
    std::vector<PrefixSet> sets = {
        {"none", {}, true},          {"66", {0x66}, true},          {"67", {0x67}, true},
        {"f2", {0xF2}, true},        {"f3", {0xF3}, true},          {"f0", {0xF0}, true},
        {"2e", {0x2E}, true},        {"66 67", {0x66, 0x67}, true}, {"66 f2", {0x66, 0xF2}, true},
        {"66 f3", {0x66, 0xF3}, true}, {"f3 66", {0xF3, 0x66}, true}, {"f0 66", {0xF0, 0x66}, true},
        {"64 66 67 f3", {0x64, 0x66, 0x67, 0xF3}, true},
    };
    // REX stands last in its sets, since it counts only directly before the opcode. Outside 64-bit
    // mode 0x40-0x4F are INC and DEC and 0xD5 is AAD, so these bytes would be opcodes there.
    // Payload 0x88 of the second REX2 set has bit 7 (map 1) and bit 3 (W) set.
    if (x86_64) {
        std::vector<PrefixSet> rex = {
            {"48", {0x48}, true},       {"40", {0x40}, true},       {"41", {0x41}, true},
            {"4c", {0x4C}, true},       {"66 48", {0x66, 0x48}, true}, {"66 41", {0x66, 0x41}, true},
            {"f3 48", {0xF3, 0x48}, true}, {"f2 48", {0xF2, 0x48}, true}, {"67 48", {0x67, 0x48}, true},
            {"d5 00", {0xD5, 0x00}, false}, {"d5 88", {0xD5, 0x88}, false},
        };
        sets.insert(sets.end(), rex.begin(), rex.end());
    }
    return sets;
}

// VEX2 (pp x L), VEX3 (maps 1-3 x W x L x pp), EVEX (maps 1-6 x W x pp x
// 128/512 bits), XOP (maps 8-10 x W x L); register-extension bits all clear.
std::vector<PrefixSet> vex_sets()
{
    std::vector<PrefixSet> sets;
    // The register and vvvv bits are stored inverted, so "all clear" is written as ones: 0xF8.
    // With l = 1 and pp = 1 the byte is 0xFD. Its two top bits are set, which makes it a
    // register-form byte, so 0xC5 is a VEX prefix and not LDS outside 64-bit mode too.
    for (unsigned l = 0; l < 2; l++)
        for (unsigned pp = 0; pp < 4; pp++)
            sets.push_back({"vex2", {0xC5, static_cast<uint8_t>(0xF8 | l << 2 | pp)}, false});
    // Byte 1 holds the inverted extension bits and the map, byte 2 holds W, inverted vvvv, L and
    // pp. Map 2 with w = 1, l = 0 and pp = 1 gives C4 E2 F9.
    for (unsigned map = 1; map <= 3; map++)
        for (unsigned w = 0; w < 2; w++)
            for (unsigned l = 0; l < 2; l++)
                for (unsigned pp = 0; pp < 4; pp++)
                    sets.push_back({"vex3", {0xC4, static_cast<uint8_t>(0xE0 | map),
                                             static_cast<uint8_t>(w << 7 | 0x78 | l << 2 | pp)}, false});
    // A single map 7 set, with W = 0, L = 0 and pp = 3 (0xF2). Without it the documented "map 7"
    // disagreement would have no case and the closing check of the test would fail.
    sets.push_back({"vex3 map7", {0xC4, 0xE7, 0x7B}, false});
    // The 0x7C in the second payload byte includes the fixed one bit below vvvv. The third keeps
    // the inverted V' bit (0x08) and a zero mask field, so gathers appear without a mask. Map 1, w
    // = 1, pp = 1, ll = 2 gives 62 F1 FD 48.
    for (unsigned map = 1; map <= 6; map++)
        for (unsigned w = 0; w < 2; w++)
            for (unsigned pp = 0; pp < 4; pp++)
                for (unsigned ll : {0u, 2u})
                    sets.push_back({"evex", {0x62, static_cast<uint8_t>(0xF0 | map),
                                             static_cast<uint8_t>(w << 7 | 0x7C | pp),
                                             static_cast<uint8_t>(ll << 5 | 0x08)}, false});
    // The map field is five bits wide here, so map 9 gives 0xE9. pp stays 0. As with VEX, the set
    // top bits keep 0x8F from being read as POP.
    for (unsigned map = 8; map <= 10; map++)
        for (unsigned w = 0; w < 2; w++)
            for (unsigned l = 0; l < 2; l++)
                sets.push_back({"xop", {0x8F, static_cast<uint8_t>(0xE0 | map),
                                        static_cast<uint8_t>(w << 7 | 0x78 | l << 2)}, false});
    return sets;
}

// Opcode bytes that a decoder would take as a further prefix or as an escape, so that the case
// would no longer belong to its prefix set and map. Outside 64-bit mode 0x62, 0xC4, 0xC5 and 0xD5
// stay in the corpus, as they can be BOUND, LES, LDS and AAD there.
bool always_prefix(bool x86_64, unsigned op)
{
    switch (op) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67:
    case 0xF0: case 0xF2: case 0xF3: case 0x0F:
        return true;
    case 0x62: case 0xC4: case 0xC5: case 0xD5:
        return x86_64;
    default:
        return x86_64 && op >= 0x40 && op <= 0x4F;
    }
}

// One generated input together with how it was built, which the disagreement rules consult instead
// of decoding the bytes again. set points into the caller's vector, which must outlive the case
// and not be resized meanwhile.
struct Case {
    bool x86_64;
    const PrefixSet* set;
    Map map;
    uint8_t opcode;
    uint8_t bytes[WINDOW];
};

// ---------------------------------------------------------------------------
// The two decoders' views of a case

struct Views {
    int err;
    decoded_insn ours;
    ZyanStatus status;
    ZydisDecodedInstruction zy;
};

class Zydis {
public:
    // The stack width follows the machine mode, since it decides the default size of stack
    // operations such as PUSH. Minimal mode suffices because the comparison works on lengths,
    // sizes and raw field positions, not on decoded operands.
    explicit Zydis(bool x86_64)
    {
        ZydisDecoderInit(&decoder_, x86_64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                         x86_64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
        ZydisDecoderEnableMode(&decoder_, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
        ZydisDecoderEnableMode(&decoder_, ZYDIS_DECODER_MODE_AMD_BRANCHES, ZYAN_TRUE);
        ZydisDecoderEnableMode(&decoder_, ZYDIS_DECODER_MODE_KNC, ZYAN_FALSE);
    }
    ZyanStatus decode(const uint8_t* bytes, ZydisDecodedInstruction* out) const
    {
        // The null context means that no operands will be decoded afterwards. The length passed is
        // the full window and not the instruction's size, so bytes must have WINDOW readable
        // bytes, as Case::bytes does.
        return ZydisDecoderDecodeInstruction(&decoder_, nullptr, bytes, WINDOW, out);
    }

private:
    ZydisDecoder decoder_;
};

// Translates the decoder's record to zydis's map numbering. The VEX-style prefixes and REX2 are
// looked at first, because with them the opcode field is one byte without escapes and its length
// would wrongly suggest the primary map.
unsigned our_map(const decoded_insn& in)
{
    const insn_field& v = in.vex_prefix;
    if (v.nbytes == 2)
        return ZYDIS_OPCODE_MAP_0F;
    // VEX3 and XOP prefixes are both three bytes long, so the first byte tells them apart. XOP map
    // 9 becomes ZYDIS_OPCODE_MAP_XOP8 + 1.
    if (v.nbytes == 3 && v.bytes[0] == 0x8F)
        return ZYDIS_OPCODE_MAP_XOP8 + (v.bytes[1] & 0x1F) - 8;
    if (v.nbytes == 3)
        return v.bytes[1] & 0x1F;
    if (v.nbytes == 4)
        return v.bytes[1] & 7;
    if (in.rex_prefix.nbytes == 2)
        return in.rex_prefix.bytes[1] & 0x80 ? ZYDIS_OPCODE_MAP_0F : ZYDIS_OPCODE_MAP_DEFAULT;
    if (in.opcode.nbytes == 1)
        return ZYDIS_OPCODE_MAP_DEFAULT;
    // A second opcode byte of 0x0F is 3DNow!, which zydis lists as a map of its own. Three opcode
    // bytes are left for the return below, where the middle byte, 0x38 or 0x3A, names the map.
    if (in.opcode.nbytes == 2)
        return in.opcode.bytes[1] == 0x0F ? ZYDIS_OPCODE_MAP_0F0F : ZYDIS_OPCODE_MAP_0F;
    return in.opcode.bytes[1] == 0x38 ? ZYDIS_OPCODE_MAP_0F38 : ZYDIS_OPCODE_MAP_0F3A;
}

struct Imm {
    unsigned size;  // bytes
    uint64_t value;
};

uint64_t truncated(uint64_t v, unsigned size)
{
    // Shifting a 64-bit value by 64 is undefined, hence the case for size 8 and above. For size 1
    // the mask is 0xFF, so a sign-extended 0xFFFFFFFFFFFFFF81 becomes 0x81.
    return size >= 8 ? v : v & ((uint64_t{1} << (8 * size)) - 1);
}

// Our immediates as zydis counts them: eight-byte ones joined, moffs apart.
std::vector<Imm> our_imms(const decoded_insn& in)
{
    std::vector<Imm> imms;
    const insn_field &i1 = in.immediate1, &i2 = in.immediate2;
    // An eight-byte value lies in two four-byte fields. This happens for memory offsets with
    // 8-byte addresses, for fixed quadword immediates, and for operand-size immediates once the
    // operand is 8 bytes, as in 48 B8.
    bool joined = (in.attr & ATTR_MOFFSET) ? in.addr_bytes == 8
                                           : attr_imm_type(in.attr) == IMM_QWORD ||
                                                 (attr_imm_type(in.attr) == IMM_OPERAND && in.opnd_bytes == 8);
    if (joined) {
        // Both halves pass through uint32_t because the fields are signed: a low half with its top
        // bit set would otherwise spread ones over the high half. Halves 0x55667788 and 0x11223344
        // give 0x1122334455667788.
        imms.push_back({8, static_cast<uint32_t>(i1.value) | uint64_t{static_cast<uint32_t>(i2.value)} << 32});
        return imms;
    }
    // The decoder keeps a short immediate sign-extended to 32 bits. It is widened with its sign
    // and then cut to its own size, so the comparison with zydis does not depend on how either
    // side extends it.
    if (i1.nbytes)
        imms.push_back({i1.nbytes, truncated(static_cast<uint64_t>(static_cast<int64_t>(i1.value)), i1.nbytes)});
    if (i2.nbytes)
        imms.push_back({i2.nbytes, truncated(static_cast<uint64_t>(static_cast<int64_t>(i2.value)), i2.nbytes)});
    return imms;
}

std::vector<Imm> zydis_imms(const ZydisDecodedInstruction& zy)
{
    std::vector<Imm> imms;
    // zydis has a fixed array of immediate slots with sizes in bits; size 0 marks an unused slot.
    // Dividing by 8 gives the byte counts that our_imms() uses.
    for (const auto& imm : zy.raw.imm)
        if (imm.size)
            imms.push_back({imm.size / 8u, truncated(imm.value.u, imm.size / 8u)});
    return imms;
}

// What differs between the two views, "" when they agree.
std::string compare(const Views& v)
{
    // The checks run from coarse to fine and the first difference is returned, so later ones may
    // rely on earlier agreement. The returned text is also data: it is the key for undocumented
    // cases, and some rules match "operand size" and "address size" literally.
    bool ours_ok = v.err == 0, theirs_ok = ZYAN_SUCCESS(v.status);
    // Two refusals count as agreement whatever their error codes are.
    if (!ours_ok && !theirs_ok)
        return "";
    if (!theirs_ok)
        return "zydis refuses";
    if (!ours_ok)
        return "decoder refuses (" + std::to_string(v.err) + ")";
    const decoded_insn& in = v.ours;
    const ZydisDecodedInstruction& zy = v.zy;
    if (in.length != zy.length)
        return "length " + std::to_string(in.length) + " vs " + std::to_string(zy.length);
    // The kind is expressed as the prefix length: 4 for EVEX, 3 for XOP or three-byte VEX, 2 for
    // two-byte VEX, 0 for none. XOP and three-byte VEX both give 3 here; the opcode map check
    // below separates them.
    unsigned vex_kind = in.vex_prefix.nbytes;
    unsigned zy_vex = (zy.attributes & ZYDIS_ATTRIB_HAS_EVEX) ? 4
                      : (zy.attributes & ZYDIS_ATTRIB_HAS_XOP) ? 3
                      : (zy.attributes & ZYDIS_ATTRIB_HAS_VEX) ? zy.raw.vex.size
                                                               : 0;
    if (vex_kind != zy_vex)
        return "VEX-style prefix";
    // zydis counts legacy prefixes and REX together, while the decoder keeps them in two fields.
    // For 66 48 the sum is 1 + 1 = 2.
    unsigned prefix_bytes = in.prefixes.nbytes + in.rex_prefix.nbytes;
    if (prefix_bytes != zy.raw.prefix_count)
        return "prefix count";
    if (our_map(in) != zy.opcode_map)
        return "opcode map";
    // Only the last opcode byte is compared, as the escapes before it were covered by the map
    // check. 3DNow! is left out because zydis reports the operation byte behind the operands as
    // the opcode.
    if (in.opcode.bytes[in.opcode.nbytes - 1] != zy.opcode && zy.opcode_map != ZYDIS_OPCODE_MAP_0F0F)
        return "opcode";
    bool modrm = (zy.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0;
    if ((in.modrm.nbytes != 0) != modrm)
        return "ModRM";
    // The decoder stores no offsets, so the ModRM position is the sum of the field lengths before
    // it. For 66 0F 38 F1 C0 it is 1 + 3 = 4.
    unsigned modrm_offset = in.prefixes.nbytes + in.rex_prefix.nbytes + in.vex_prefix.nbytes + in.opcode.nbytes;
    if (modrm && modrm_offset != zy.raw.modrm.offset)
        return "ModRM offset";
    if ((in.sib.nbytes != 0) != ((zy.attributes & ZYDIS_ATTRIB_HAS_SIB) != 0))
        return "SIB";
    // A memory offset is an immediate to the decoder, a displacement to zydis.
    bool moffs = in.attr & ATTR_MOFFSET;
    unsigned disp_size = moffs ? in.addr_bytes : in.displacement.nbytes;
    if (disp_size * 8 != zy.raw.disp.size)
        return "displacement size";
    std::vector<Imm> imms = our_imms(in), theirs = zydis_imms(zy);
    // The offset is compared at its own width, because zydis holds displacements as signed values.
    // The list is then emptied, since zydis reports no immediate for these instructions and the
    // count check below would otherwise see 1 against 0.
    if (moffs) {
        uint64_t value = imms.empty() ? 0 : imms[0].value;
        if (value != truncated(static_cast<uint64_t>(zy.raw.disp.value), disp_size))
            return "memory offset";
        imms.clear();
    } else if (disp_size && in.displacement.value != zy.raw.disp.value) {
        return "displacement value";
    }
    if (imms.size() != theirs.size())
        return "immediate count";
    for (size_t i = 0; i < imms.size(); i++) {
        if (imms[i].size != theirs[i].size)
            return "immediate size";
        if (imms[i].value != theirs[i].value)
            return "immediate value";
    }
    // The decoder counts in bytes and zydis in bits. The operand size check that follows starts at
    // 16 bits: zydis gives byte instructions a width of 8, whereas the decoder keeps the
    // prefix-derived size, such as 4 for F6 C0 12.
    if (in.addr_bytes * 8 != zy.address_width)
        return "address size";
    // Operand size: general-purpose instructions only; for SSE zydis counts
    // 0x66 as part of the opcode.
    if (!vex_kind && zy.meta.isa_ext == ZYDIS_ISA_EXT_BASE && zy.operand_width >= 16 &&
        in.opnd_bytes * 8 != zy.operand_width)
        return "operand size";
    return "";
}

// ---------------------------------------------------------------------------
// Documented disagreements

// What a case is, from its bytes: the VEX-style prefix, the opcode map and pp.
enum class Kind { legacy, rex2, vex, evex, xop };

// Reading the first prefix byte is possible because sets with Map::own have at least two bytes;
// the empty set "none" takes escapes and has returned by then. Sets with a REX byte count as
// legacy.
Kind kind(const Case& c)
{
    if (c.map != Map::own)
        return Kind::legacy;
    switch (c.set->bytes[0]) {
    case 0xD5: return Kind::rex2;
    case 0x62: return Kind::evex;
    case 0x8F: return Kind::xop;
    default: return Kind::vex;
    }
}

// The numbers are those of the encodings: 0 to 3 for legacy cases by the order of Map, 0 or 1 for
// REX2 from payload bit 7, and the map field for the rest. Two-byte VEX has no map field and
// implies map 1.
unsigned map_number(const Case& c)
{
    const std::vector<uint8_t>& b = c.set->bytes;
    switch (kind(c)) {
    case Kind::legacy: return static_cast<unsigned>(c.map);
    case Kind::rex2: return b[1] >> 7;
    case Kind::evex: return b[1] & 7;
    case Kind::xop: return b[1] & 0x1F;
    case Kind::vex: return b[0] == 0xC5 ? 1 : b[1] & 0x1F;
    }
    return 0;
}

// pp of a VEX-style prefix.
unsigned pp(const Case& c)
{
    // Two-byte VEX has pp in its second byte, the longer prefixes in their third. Callers must
    // check kind() first, because a REX2 or legacy set may have no third byte.
    const std::vector<uint8_t>& b = c.set->bytes;
    return (b[0] == 0xC5 ? b[1] : b[2]) & 3;
}

bool opcode_in(const Case& c, Map map, std::initializer_list<unsigned> opcodes)
{
    // A VEX, EVEX, XOP or REX2 case has Map::own and so does not match a rule written for the
    // legacy maps, even at the same opcode in the same map.
    if (c.map != map)
        return false;
    for (unsigned op : opcodes)
        if (c.opcode == op)
            return true;
    return false;
}

// The numbers equal the pp encoding of VEX and the decoder's own ids for these three prefixes; 0
// stands for any other byte.
unsigned prefix_id(uint8_t b)
{
    return b == 0x66 ? 1 : b == 0xF3 ? 2 : b == 0xF2 ? 3 : 0;
}

// The variant the decoder takes: the last legacy prefix when it is 0x66,
// 0xF3 or 0xF2. zydis lets the last of 0xF2/0xF3 win over 0x66.
bool mandatory_prefix_differs(const Case& c)
{
    const std::vector<uint8_t>& b = c.set->bytes;
    unsigned n = 0;
    // Stops at a REX byte, which is not a legacy prefix, so "66 48" is judged by 0x66 alone. Sets
    // without a legacy prefix end with n = 0 and cannot differ.
    while (n < b.size() && (b[n] < 0x40 || b[n] > 0x4F))
        n++;
    if (n == 0)
        return false;
    // For "f3 66" the last byte gives ours = 1, while theirs stays 2 because 0x66 does not replace
    // 0xF3: they differ. For "66 67" ours is 0 and theirs 1. For "66 f3" both are 2.
    unsigned ours = prefix_id(b[n - 1]), theirs = 0;
    for (unsigned i = 0; i < n; i++) {
        unsigned id = prefix_id(b[i]);
        if (id >= 2 || (id == 1 && theirs == 0))
            theirs = id;
    }
    return ours != theirs;
}

// VEX (not EVEX) forms, and legacy opcodes, of extensions published after zydis 4.0.
bool newer_than_zydis(const Case& c)
{
    if (opcode_in(c, Map::m0f38, {0xFC}))
        return true;  // RAO-INT
    if (kind(c) != Kind::vex)
        return false;
    // An opcode alone does not identify an extension; map and pp must match too. In map 2, 0x50 is
    // listed for pp 0, 2 and 3 but not for 1, and 0xE0-0xEF (CMPccXADD) only for pp 1, as in C4 E2
    // 79 E0.
    unsigned op = c.opcode, m = map_number(c), p = pp(c);
    if (m == 3)
        return p == 1 && op == 0xDE;  // VSM3RNDS2
    if (m != 2)
        return false;
    switch (p) {
    case 0: return op == 0x50 || op == 0x51 || op == 0x6C || op == 0xB0 || op == 0xDA;
    case 1: return op == 0x6C || op == 0xB0 || op == 0xB1 || op == 0xB4 || op == 0xB5 || op == 0xDA ||
                   (op >= 0xE0 && op <= 0xEF);
    case 2: return op == 0x50 || op == 0x51 || op == 0x72 || op == 0xB0 || op == 0xB1 || op == 0xDA;
    default: return op == 0x50 || op == 0x51 || op == 0x5C || op == 0xB0 || (op >= 0xCB && op <= 0xCD) ||
                    op == 0xDA;
    }
}

bool zydis_refuses(const Views& v, ZyanStatus status)
{
    return v.status == status;
}

bool decodes(const Views& v)
{
    return v.err == 0;
}

// A rule says when a difference is expected. name is the key of the per-rule counts and the value
// INSN_CORPUS_DUMP is compared with, so it must be unique. applies gets the text from compare() as
// what; a rule that ignores it accepts whatever difference its other conditions let through.
struct Disagreement {
    const char* name;
    const char* reason;
    bool (*applies)(const Case& c, const Views& v, const std::string& what);
};

// The first that applies names a case.
const Disagreement documented[] = {
    {"REX2", "APX's REX2 prefix (0xD5 in 64-bit mode): zydis 4.0 has no APX and refuses 0xD5 there",
     [](const Case& c, const Views& v, const std::string&) { return kind(c) == Kind::rex2 && !ZYAN_SUCCESS(v.status); }},
    {"EVEX map 4", "APX's promoted integer instructions in EVEX map 4: zydis 4.0 has no APX and refuses the map",
     [](const Case& c, const Views& v, const std::string&) {
         // The exact status is required, so a map 4 case that zydis refuses for another reason
         // does not count under this rule. Map 7 below works the same way.
         return kind(c) == Kind::evex && map_number(c) == 4 && zydis_refuses(v, ZYDIS_STATUS_INVALID_MAP);
     }},
    {"map 7", "VEX map 7 (URDMSR and UWRMSR with an immediate MSR number): newer than zydis 4.0, which refuses the map",
     [](const Case& c, const Views& v, const std::string&) {
         return kind(c) == Kind::vex && map_number(c) == 7 && zydis_refuses(v, ZYDIS_STATUS_INVALID_MAP);
     }},
    {"newer extensions",
     "AVX-VNNI-INT8, AVX-NE-CONVERT, AVX-IFMA and SHA512/SM3/SM4 in VEX form, CMPccXADD, AMX-FP16, AMX-COMPLEX "
     "and RAO-INT: published after zydis 4.0, which refuses them",
     [](const Case& c, const Views& v, const std::string&) { return newer_than_zydis(c) && !ZYAN_SUCCESS(v.status); }},
    {"Knights Corner",
     "Knights Corner mask, branch and prefetch instructions, which zydis 4.0 decodes in VEX map 1 although its "
     "KNC mode is off; the published maps do not hold them",
     [](const Case&, const Views& v, const std::string&) {
         // The success test comes first because the extension is read from zydis's record, which
         // describes an instruction only after a successful decode.
         return ZYAN_SUCCESS(v.status) && (v.zy.meta.isa_ext == ZYDIS_ISA_EXT_KNC ||
                                           v.zy.meta.isa_ext == ZYDIS_ISA_EXT_KNCE ||
                                           v.zy.meta.isa_ext == ZYDIS_ISA_EXT_KNCV);
     }},
    {"3DNow!",
     "3DNow! (0x0F 0x0F): the byte after the operands selects the operation; the decoder takes it as a one-byte "
     "immediate, zydis as the opcode (refusing those it does not know)",
     [](const Case& c, const Views&, const std::string&) { return opcode_in(c, Map::m0f, {0x0F}); }},
    {"VIA PadLock",
     "0x0F 0xA6 and 0x0F 0xA7 with ModRM are VIA's PadLock instructions, which neither Intel's nor AMD's maps "
     "hold: the tables leave them empty",
     [](const Case& c, const Views&, const std::string&) { return opcode_in(c, Map::m0f, {0xA6, 0xA7}); }},
    {"MOV CR/DR",
     "MOV to and from control and debug registers: the processor takes every ModRM as a register form and the "
     "operand size from the mode; the decoder reads a displacement for mod 0-2 and applies 0x66",
     [](const Case& c, const Views&, const std::string&) { return opcode_in(c, Map::m0f, {0x20, 0x21, 0x22, 0x23}); }},
    {"EXTRQ/INSERTQ",
     "EVEX with pp 0x66 or 0xF2 at 0x0F 0x78: the entry holds SSE4a EXTRQ/INSERTQ with their two immediates, which "
     "the EVEX conversions at the same place cannot share, so the decoder refuses the EVEX form",
     [](const Case& c, const Views& v, const std::string&) {
         // The kind and map tests stand before pp(), which is meaningful only for VEX-style
         // prefixes. The rule needs a refusal by the decoder: were it to take these forms, the
         // rule would match nothing and the closing check would report it.
         return kind(c) == Kind::evex && map_number(c) == 1 && c.opcode == 0x78 && (pp(c) == 1 || pp(c) == 3) &&
                !decodes(v);
     }},
    {"last prefix",
     "The decoder takes the last legacy prefix as the mandatory one (0x66, 0xF3 or 0xF2 as prefix byte 3, any "
     "other prefix meaning none); zydis lets 0xF3/0xF2 win over 0x66 and looks past the other prefixes",
     [](const Case& c, const Views&, const std::string&) { return c.map != Map::primary && c.map != Map::own && mandatory_prefix_differs(c); }},
    {"POP group outside 64-bit mode",
     "0x8F with a ModRM reg field other than 0 and a memory form outside 64-bit mode: the decoder takes a reserved "
     "member of POP's group (XOP needs a register-form byte there), zydis an XOP prefix with an invalid map",
     [](const Case& c, const Views& v, const std::string&) {
         return !c.x86_64 && opcode_in(c, Map::primary, {0x8F}) && zydis_refuses(v, ZYDIS_STATUS_INVALID_MAP);
     }},
    {"invalid in 64-bit mode",
     "An opcode invalid in 64-bit mode keeps only that attribute bit and the decoder stops after it, reporting "
     "success; zydis refuses",
     [](const Case& c, const Views& v, const std::string&) {
         // For example 0x06 in 64-bit mode: the decoder reports length 1 and success with nothing
         // but this attribute bit.
         return c.x86_64 && decodes(v) && v.ours.attr == ATTR_INVALID_64 && !ZYAN_SUCCESS(v.status);
     }},
    {"unassigned opcode",
     "An opcode, or a prefix variant of one, that the published maps leave empty has attribute 0, which the "
     "decoder takes as an opcode without operand bytes; zydis refuses",
     [](const Case&, const Views& v, const std::string&) {
         // ATTR_VARIANT is masked out so that an entry with no other attribute still counts as
         // empty. This rule must stay ahead of "operand forms", which accepts the same zydis
         // status and would take all its cases, leaving this one with a count of 0.
         return decodes(v) && (v.ours.attr & ~ATTR_VARIANT) == 0 && zydis_refuses(v, ZYDIS_STATUS_DECODING_ERROR);
     }},
    {"LOCK", "LOCK on an instruction that cannot take it: the decoder does not judge LOCK; zydis refuses",
     [](const Case&, const Views& v, const std::string&) { return decodes(v) && zydis_refuses(v, ZYDIS_STATUS_ILLEGAL_LOCK); }},
    {"register number",
     "A register the instruction cannot name (segment register 6 or 7, a missing control register, ...): the "
     "decoder does not look at register numbers; zydis refuses",
     [](const Case&, const Views& v, const std::string&) { return decodes(v) && zydis_refuses(v, ZYDIS_STATUS_BAD_REGISTER); }},
    {"prefix before VEX",
     "A legacy prefix or REX before VEX, EVEX or XOP, which the processor refuses: the decoder takes both",
     [](const Case&, const Views& v, const std::string&) {
         return decodes(v) && (zydis_refuses(v, ZYDIS_STATUS_ILLEGAL_LEGACY_PFX) || zydis_refuses(v, ZYDIS_STATUS_ILLEGAL_REX));
     }},
    {"EVEX mask",
     "An EVEX mask field the instruction does not allow (zeroing without a mask, a gather without one): the "
     "decoder does not judge it; zydis refuses",
     [](const Case&, const Views& v, const std::string&) { return decodes(v) && zydis_refuses(v, ZYDIS_STATUS_INVALID_MASK); }},
    {"branch operand size",
     "0x66 before a near branch or return in 64-bit mode gives 16-bit operands, as on AMD processors; zydis's "
     "AMD-branch mode shortens only the branches with 16/32-bit displacements",
     [](const Case& c, const Views&, const std::string& what) {
         // Only a difference in operand size is excused. Should one of these opcodes differ in
         // length or in an immediate, this rule would not hide it.
         return what == "operand size" && c.x86_64 &&
                (opcode_in(c, Map::primary, {0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
                                              0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0xC2, 0xC3, 0xE0, 0xE1, 0xE2, 0xE3,
                                              0xEB, 0xFF}));
     }},
    {"fixed operand size",
     "Instructions whose operand size the prefixes do not change (IN and OUT with REX.W, SYSCALL, the 0x0F 0x01 "
     "system forms, CMPXCHG8B, the 0x0F 0x1E hint forms): the decoder applies 0x66 and REX.W all the same",
     [](const Case& c, const Views&, const std::string& what) {
         return what == "operand size" &&
                (opcode_in(c, Map::primary, {0xE5, 0xE7, 0xED, 0xEF}) ||
                 opcode_in(c, Map::m0f, {0x01, 0x05, 0x1E, 0xC7}));
     }},
    {"address size without effect",
     "MPX instructions ignore 0x67 in 64-bit mode and ENCLV (0x0F 0x01 0xC0) has no memory operand: zydis keeps "
     "the mode's address size, the decoder applies 0x67",
     [](const Case& c, const Views&, const std::string& what) {
         return what == "address size" && opcode_in(c, Map::m0f, {0x01, 0x1A, 0x1B});
     }},
    {"operand forms",
     "zydis refuses a form the tables accept: the decoder does not judge register-only or memory-only operands, "
     "reserved group members, VEX.L, VEX.W and EVEX bits, or 0x66/0xF3/0xF2 beside an opcode without variants "
     "for them, and the tables' VEX bit stands for VEX and EVEX alike",
     [](const Case&, const Views& v, const std::string&) { return decodes(v) && zydis_refuses(v, ZYDIS_STATUS_DECODING_ERROR); }},
};

// ---------------------------------------------------------------------------
// The run

std::string describe(const Case& c, const Views& v)
{
    static const char* const map_names[] = {"", "0f", "0f38", "0f3a", ""};
    // Prints the whole 15-byte window, not just the instruction, so the case can be decoded again
    // from the output.
    std::string s = (c.x86_64 ? "64-bit [" : "32-bit [") + std::string(c.set->name) + " " +
                    map_names[static_cast<int>(c.map)] + "] " + insn_test::hex({c.bytes, c.bytes + WINDOW});
    char buf[160];
    if (v.err)
        snprintf(buf, sizeof buf, " | decoder %d", v.err);
    else
        snprintf(buf, sizeof buf, " | decoder len %u opnd %u addr %u modrm %u imm %u+%u attr 0x%x", v.ours.length,
                 v.ours.opnd_bytes, v.ours.addr_bytes, v.ours.modrm.nbytes, v.ours.immediate1.nbytes,
                 v.ours.immediate2.nbytes, v.ours.attr);
    s += buf;
    // Sizes in this half are zydis's and are in bits, while the decoder half gives bytes: "opnd 4"
    // there corresponds to "opnd 32" here. The instruction record is printed only on success;
    // otherwise the raw status stands in its place.
    if (!ZYAN_SUCCESS(v.status))
        snprintf(buf, sizeof buf, " | zydis status 0x%x", v.status);
    else
        snprintf(buf, sizeof buf, " | zydis %s len %u opnd %u addr %u imm %u+%u disp %u",
                 ZydisMnemonicGetString(v.zy.mnemonic), v.zy.length, v.zy.operand_width, v.zy.address_width,
                 v.zy.raw.imm[0].size, v.zy.raw.imm[1].size, v.zy.raw.disp.size);
    s += buf;
    return s;
}

// Each case lands in exactly one place, so cases equals both_decode plus both_refuse plus the sums
// of the two maps.
struct Tally {
    size_t cases = 0, both_decode = 0, both_refuse = 0;
    std::map<std::string, size_t> per_rule;
    std::map<std::string, size_t> undocumented;
    std::vector<std::string> examples;
};

void run_case(const Case& c, const Zydis& zydis, Tally& t)
{
    Views v;
    v.err = insn_test::decode(c.bytes, WINDOW, c.x86_64, &v.ours);
    v.status = zydis.decode(c.bytes, &v.zy);
    t.cases++;
    std::string what = compare(v);
    if (what.empty() && !v.err) {
        // The same bytes in a window one byte short of the instruction.
        decoded_insn cut;
        // An agreed decode has a length of at least 1, so the subtraction cannot wrap. With its
        // last byte cut off, the instruction must end in INSN_ERR_NO_DATA; a success would mean
        // that the decoder took a byte outside its window.
        if (insn_test::decode(c.bytes, v.ours.length - 1u, c.x86_64, &cut) != INSN_ERR_NO_DATA)
            what = "shorter window";
    }
    if (what.empty()) {
        if (v.err)
            t.both_refuse++;
        else
            t.both_decode++;
        return;
    }
    // INSN_CORPUS_DUMP=1 prints every undocumented disagreement, =NAME the
    // cases of the documented one of that name.
    static const char* dump = getenv("INSN_CORPUS_DUMP");
    // Stops at the first match, so a case is counted once and the order of the table decides which
    // rule gets it.
    for (const Disagreement& d : documented) {
        if (d.applies(c, v, what)) {
            t.per_rule[d.name]++;
            if (dump && strcmp(dump, d.name) == 0)
                printf("%s: %s\n", what.c_str(), describe(c, v).c_str());
            return;
        }
    }
    t.undocumented[what]++;
    if (dump && strcmp(dump, "1") == 0)
        printf("%s: %s\n", what.c_str(), describe(c, v).c_str());
    // The cap keeps the output readable when one change breaks many cases; the counts in
    // undocumented stay complete.
    if (t.examples.size() < 40)
        t.examples.push_back(what + ": " + describe(c, v));
}

// Builds and runs the full product of sets, maps, opcodes, forms and reg values. For vex_sets()
// that is 165 sets x 256 opcodes x 6 forms x 8 reg values = 2,027,520 cases.
void run_corpus(bool x86_64, const std::vector<PrefixSet>& sets, Tally& t)
{
    Zydis zydis(x86_64);
    for (const PrefixSet& set : sets) {
        std::vector<Map> maps = {Map::own};
        if (set.escapes)
            maps = {Map::primary, Map::m0f, Map::m0f38, Map::m0f3a};
        // True for VEX, EVEX and XOP; 0xD5 is the REX2 prefix. The test of escapes comes first
        // because the set "none" has no bytes to look at.
        bool vex = !set.escapes && set.bytes[0] != 0xD5;
        const Form* forms = vex ? vex_forms : legacy_forms;
        size_t nforms = vex ? std::size(vex_forms) : std::size(legacy_forms);
        for (Map map : maps) {
            for (unsigned op = 0; op < 256; op++) {
                // Applies to the primary map and to REX2 sets. After a VEX-style prefix the next
                // byte is the opcode whatever its value, so those sets run all 256.
                if ((map == Map::primary || (map == Map::own && !vex)) && always_prefix(x86_64, op))
                    continue;
                for (size_t f = 0; f < nforms; f++) {
                    // In a group opcode the reg field selects the instruction, and with it whether
                    // an immediate follows, as for F6 /0 against F6 /2. Hence all eight values are
                    // tried.
                    for (unsigned reg = 0; reg < 8; reg++) {
                        Case c{x86_64, &set, map, static_cast<uint8_t>(op), {}};
                        // The filler goes in first and the header overwrites its start, so the
                        // bytes behind the header depend on its length: after a 2-byte header
                        // comes 0xA3, after a 6-byte one 0xE7.
                        memcpy(c.bytes, filler, WINDOW);
                        size_t n = 0;
                        for (uint8_t b : set.bytes)
                            c.bytes[n++] = b;
                        if (map == Map::m0f || map == Map::m0f38 || map == Map::m0f3a)
                            c.bytes[n++] = 0x0F;
                        if (map == Map::m0f38)
                            c.bytes[n++] = 0x38;
                        if (map == Map::m0f3a)
                            c.bytes[n++] = 0x3A;
                        c.bytes[n++] = static_cast<uint8_t>(op);
                        // Base 0x43 with reg 5 gives 0x6B. The byte is written for opcodes without
                        // ModRM as well; there it serves as the first immediate byte or lies
                        // behind the instruction.
                        c.bytes[n++] = static_cast<uint8_t>(forms[f].modrm_base | reg << 3);
                        if (forms[f].sib >= 0)
                            c.bytes[n++] = static_cast<uint8_t>(forms[f].sib);
                        run_case(c, zydis, t);
                    }
                }
            }
        }
    }
}

// Where both decoders take the bytes they agree on every field, or the case
// is a documented disagreement; each documented disagreement still occurs.
TEST(ZydisCorpus, AgreesExceptWhereDocumented)
{
    // Must run before the first decode, which looks opcodes up in these tables.
    insn_tables_init();
    // Each run owns its sets, which keeps the pointers in its cases valid while run_corpus()
    // works.
    struct Run {
        const char* name;
        bool x86_64;
        std::vector<PrefixSet> sets;
    } runs[] = {
        {"64-bit legacy and REX", true, legacy_sets(true)},
        {"64-bit VEX, EVEX, XOP", true, vex_sets()},
        {"32-bit legacy", false, legacy_sets(false)},
        {"32-bit VEX, EVEX, XOP", false, vex_sets()},
    };
    // Summed over the four runs, because some rules can match in one mode only: the POP group rule
    // needs 32-bit cases, the "invalid in 64-bit mode" rule 64-bit ones.
    std::map<std::string, size_t> per_rule;
    for (Run& run : runs) {
        Tally t;
        run_corpus(run.x86_64, run.sets, t);
        printf("%s: %zu cases, both decode %zu, both refuse %zu\n", run.name, t.cases, t.both_decode,
               t.both_refuse);
        for (const auto& [name, n] : t.per_rule) {
            printf("  documented: %-32s %zu\n", name.c_str(), n);
            per_rule[name] += n;
        }
        for (const auto& [what, n] : t.undocumented)
            ADD_FAILURE() << run.name << ": " << n << " undocumented disagreements: " << what;
        for (const std::string& e : t.examples)
            printf("    %s\n", e.c_str());
    }
    // A rule that matched nothing has no entry yet; the lookup creates it with 0 and the check
    // fails. That happens when the decoders come to agree, and also when an earlier rule takes all
    // its cases.
    for (const Disagreement& d : documented)
        EXPECT_GT(per_rule[d.name], 0u) << "documented disagreement no longer occurs: " << d.name;
}

}  // namespace
