/*
 * Splits one x86 instruction into its fields and finds its length, reading from a bounded window
 * of bytes. The stages are prefixes, opcode, ModRM, SIB, displacement and immediate; each first
 * runs the one before it unless its got flag is set, so a caller can ask for any stage directly.
 * They share next_byte, which advances only after a check against the window's end, and attr, the
 * table attributes that tell later stages what follows. After an error next_byte may already have
 * moved, so a new attempt needs a freshly initialised decoded_insn.
 */
#include "insn_decoder.h"

#include <stddef.h>

namespace {

constexpr uint8_t REX_W = 0x08;
constexpr uint8_t VEX_W = 0x80;
constexpr uint8_t REX2_MAP1 = 0x80;

size_t bytes_left(const decoded_insn* insn)
{
    return static_cast<size_t>(insn->window_end - insn->next_byte);
}

// The byte `ahead` places after the next one, when the window holds it.
bool peek(const decoded_insn* insn, size_t ahead, uint8_t* out)
{
    // With three bytes left, ahead may be 0 to 2. On failure out is not written.
    if (bytes_left(insn) <= ahead)
        return false;
    *out = insn->next_byte[ahead];
    return true;
}

bool take(decoded_insn* insn, uint8_t* out)
{
    if (!peek(insn, 0, out))
        return false;
    insn->next_byte++;
    return true;
}

// n (1, 2 or 4) little-endian bytes into f; one and two bytes are sign-extended.
bool take_field(decoded_insn* insn, insn_field* f, unsigned n)
{
    if (bytes_left(insn) < n)
        return false;
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++)
        v |= static_cast<uint32_t>(insn->next_byte[i]) << (8 * i);
    // The byte F0 becomes -16 and the bytes FE FF become -2.
    if (n == 1)
        f->value = static_cast<int8_t>(v);
    else if (n == 2)
        f->value = static_cast<int16_t>(v);
    else
        f->value = static_cast<int32_t>(v);
    f->nbytes = static_cast<uint8_t>(n);
    insn->next_byte += n;
    return true;
}

// Eight bytes as two four-byte halves.
bool take_halves(decoded_insn* insn)
{
    // The low half comes first: 01 00 00 00 02 00 00 00 gives immediate1 = 1 and immediate2 = 2.
    return take_field(insn, &insn->immediate1, 4) && take_field(insn, &insn->immediate2, 4);
}

bool has_vex(const decoded_insn* insn)
{
    // Also true for EVEX and XOP, which take_vex stores in the same field.
    return insn->vex_prefix.nbytes != 0;
}

bool has_evex(const decoded_insn* insn)
{
    return insn->vex_prefix.nbytes == 4;
}

bool has_xop(const decoded_insn* insn)
{
    // A three-byte VEX prefix has the same length, so the first byte has to decide.
    return insn->vex_prefix.nbytes == 3 && insn->vex_prefix.bytes[0] == 0x8F;
}

// The id (1-3) of the last legacy prefix when it selects table variants, else
// 0; with a VEX-style prefix its pp field plays that part.
unsigned last_prefix_id(const decoded_insn* insn)
{
    // take_vex fills this byte for the two-byte form as well, so pp is found here in every form.
    if (has_vex(insn))
        return insn->vex_prefix.bytes[2] & 3;
    // take_legacy_prefixes leaves the last prefix in byte 3; zero means there was none.
    uint8_t last = insn->prefixes.bytes[3];
    if (!last)
        return 0;
    unsigned id = attr_prefix_id(attr_primary(last));
    return id < LAST_PREFIX_IDS ? id : 0;
}

// UD2 followed by "xen" or "kvm": the hypervisor's request to emulate the
// instruction after it.
void skip_emulate_prefix(decoded_insn* insn)
{
    static constexpr uint8_t forms[2][5] = {{0x0F, 0x0B, 'x', 'e', 'n'}, {0x0F, 0x0B, 'k', 'v', 'm'}};
    if (bytes_left(insn) < 5)
        return;
    for (const auto& form : forms) {
        bool match = true;
        for (unsigned i = 0; i < 5; i++)
            match = match && insn->next_byte[i] == form[i];
        if (match) {
            // The marker counts towards the final length, which is measured from window_start.
            insn->emulate_prefix_size = 5;
            insn->next_byte += 5;
            return;
        }
    }
}

// Stores up to four distinct prefixes, while nbytes counts repeats too. A size prefix acts only
// the first time: 66 66 takes 4-byte operands to 2 and not back to 4. The byte after the prefixes
// is only peeked at, so a window that ends before it is an error.
int take_legacy_prefixes(decoded_insn* insn)
{
    insn_field* pf = &insn->prefixes;
    unsigned stored = 0;
    uint8_t last = 0;
    uint8_t b;
    if (!peek(insn, 0, &b))
        return INSN_ERR_NO_DATA;
    for (opcode_attr a = attr_primary(b); attr_is_legacy_prefix(a); a = attr_primary(b)) {
        bool seen = false;
        for (unsigned i = 0; i < stored; i++)
            seen = seen || pf->bytes[i] == b;
        if (!seen) {
            // A fifth distinct prefix is left for the opcode stage.
            if (stored == 4)
                break;
            pf->bytes[stored++] = b;
            if (attr_prefix_id(a) == PFX_ADDRESS_SIZE) {
                if (insn->x86_64)
                    insn->addr_bytes = insn->addr_bytes == 8 ? 4 : 8;
                else
                    insn->addr_bytes = insn->addr_bytes == 4 ? 2 : 4;
            } else if (attr_prefix_id(a) == PFX_OPERAND_SIZE) {
                insn->opnd_bytes = insn->opnd_bytes == 4 ? 2 : 4;
            }
        }
        pf->nbytes++;
        insn->next_byte++;
        last = b;
        if (!peek(insn, 0, &b))
            return INSN_ERR_NO_DATA;
    }
    // The last prefix goes to byte 3; what byte 3 held takes its place.
    if (last && last != pf->bytes[3]) {
        // For 66 F2 byte 3 is empty and the array becomes 66 F2 00 F2. For F2 66 2E F0 F2 it holds
        // F0, which moves into byte 0, giving F0 66 2E F2.
        uint8_t old = pf->bytes[3];
        if (old) {
            for (unsigned i = 0; i < stored; i++)
                if (pf->bytes[i] == last)
                    pf->bytes[i] = old;
        }
        pf->bytes[3] = last;
    }
    return 0;
}

// REX, or REX2 with its payload byte (64-bit mode only); true when REX2 was taken.
int take_rex(decoded_insn* insn, bool* rex2)
{
    *rex2 = false;
    if (!insn->x86_64)
        return 0;
    uint8_t b;
    if (!peek(insn, 0, &b))
        return INSN_ERR_NO_DATA;
    unsigned id = attr_prefix_id(attr_primary(b));
    if (id == PFX_REX) {
        insn->rex_prefix.bytes[0] = b;
        insn->rex_prefix.nbytes = 1;
        insn->next_byte++;
        // Runs after the legacy prefixes, so REX.W wins over 0x66: 66 48 ends with 8-byte
        // operands.
        if (b & REX_W)
            insn->opnd_bytes = 8;
    } else if (id == PFX_REX2) {
        uint8_t payload;
        if (!peek(insn, 1, &payload))
            return INSN_ERR_NO_DATA;
        insn->rex_prefix.bytes[0] = b;
        insn->rex_prefix.bytes[1] = payload;
        insn->rex_prefix.nbytes = 2;
        insn->next_byte += 2;
        if (payload & REX_W)
            insn->opnd_bytes = 8;
        *rex2 = true;
    }
    return 0;
}

int take_vex(decoded_insn* insn)
{
    uint8_t b, b1;
    if (!peek(insn, 0, &b))
        return INSN_ERR_NO_DATA;
    unsigned id = attr_prefix_id(attr_primary(b));
    if (id != PFX_VEX2 && id != PFX_VEX3 && id != PFX_EVEX && id != PFX_XOP)
        return 0;
    if (!peek(insn, 1, &b1))
        return INSN_ERR_NO_DATA;
    // Outside 64-bit mode these bytes are LES, LDS, BOUND and POP unless the
    // next byte would be a register-form ModRM; POP (/0) is never XOP.
    if (!insn->x86_64 && (b1 >> 6) != 3)
        return 0;
    // Bits 3 to 5 tell the two apart: 8F C0 has 0 there and stays a POP, 8F E8 has 5 and goes on
    // as XOP.
    if (id == PFX_XOP && ((b1 >> 3) & 7) == 0)
        return 0;

    insn_field* vex = &insn->vex_prefix;
    unsigned n = id == PFX_EVEX ? 4 : id == PFX_VEX2 ? 2 : 3;
    if (bytes_left(insn) < n)
        return INSN_ERR_NO_DATA;
    for (unsigned i = 0; i < n; i++)
        vex->bytes[i] = insn->next_byte[i];
    // VEX2 implies W = 0: its second byte with bit 7 clear stands for the third.
    if (id == PFX_VEX2)
        vex->bytes[2] = b1 & 0x7F;
    // Stays 2 for the two-byte form although bytes[2] is filled, since it counts the bytes
    // consumed.
    vex->nbytes = static_cast<uint8_t>(n);
    insn->next_byte += n;
    if (insn->x86_64 && (vex->bytes[2] & VEX_W))
        insn->opnd_bytes = 8;
    return 0;
}

// An earlier stage, unless its got flag says it has run.
int run_once(const insn_field& field, int (*stage)(decoded_insn*), decoded_insn* insn)
{
    return field.got ? 0 : stage(insn);
}

}  // namespace

int decode_prefixes(decoded_insn* insn)
{
    if (insn->prefixes.got)
        return 0;
    skip_emulate_prefix(insn);
    int err = take_legacy_prefixes(insn);
    bool rex2 = false;
    if (!err)
        err = take_rex(insn, &rex2);
    // An opcode follows REX2 directly, so a byte there that looks like a VEX prefix must not be
    // taken as one.
    if (!err && !rex2)
        err = take_vex(insn);
    if (err)
        return err;
    // The three flags are set together and only on success, which lets later stages test
    // prefixes.got alone.
    insn->rex_prefix.got = 1;
    insn->vex_prefix.got = 1;
    insn->prefixes.got = 1;
    return 0;
}

int decode_opcode(decoded_insn* insn)
{
    if (insn->opcode.got)
        return 0;
    if (int err = run_once(insn->prefixes, decode_prefixes, insn))
        return err;
    insn_field* op = &insn->opcode;
    uint8_t b;
    if (!take(insn, &b))
        return INSN_ERR_NO_DATA;
    op->bytes[0] = b;
    op->nbytes = 1;

    const insn_field* vex = &insn->vex_prefix;
    if (has_xop(insn)) {
        insn->attr = attr_xop(b, vex->bytes[1] & 0x1F);
        if (!(insn->attr & ATTR_VEX_OK)) {
            insn->attr = 0;
            return INSN_ERR_INVALID;
        }
    } else if (has_vex(insn)) {
        // C5 implies map 1, C4 names the map in five bits and EVEX in three. C5 F8 77 thus looks
        // up opcode 77 in map 1 with pp 0.
        unsigned map = vex->bytes[0] == 0xC5 ? 1 : vex->bytes[0] == 0xC4 ? vex->bytes[1] & 0x1F : vex->bytes[1] & 7;
        unsigned pp = vex->bytes[2] & 3;
        insn->attr = attr_avx(b, map, pp);
        if ((insn->attr & ATTR_EVEX_SCALABLE) && !(vex->bytes[2] & VEX_W) && pp == 1)
            insn->opnd_bytes = 2;
        // A group passes without the VEX mark, because its members can differ; decode_modrm tests
        // again once the ModRM byte has picked one.
        if (((insn->attr & ATTR_EVEX_ONLY) && !has_evex(insn)) ||
            (!(insn->attr & ATTR_VEX_OK) && !attr_group_id(insn->attr))) {
            insn->attr = 0;
            return INSN_ERR_INVALID;
        }
    } else {
        if (insn->rex_prefix.nbytes == 2) {
            // REX2 names the map itself: 1 (the 0x0F map) or the primary map.
            if (insn->rex_prefix.bytes[1] & REX2_MAP1)
                insn->attr = attr_escape(b, last_prefix_id(insn), attr_primary(0x0F));
            else
                insn->attr = attr_primary(b);
        } else {
            insn->attr = attr_primary(b);
            if (insn->x86_64 && (insn->attr & ATTR_INVALID_64)) {
                // Only the invalid mark survives, so later stages see no ModRM flag. The return
                // value is still 0, and a caller that must reject the opcode has to test the mark.
                insn->attr &= ATTR_INVALID_64;
                op->got = 1;
                return 0;
            }
            // 0F A2 ends after one turn. 0F 38 F0 takes two, as 38 is itself an escape, and three
            // bytes is the limit.
            while (attr_escape_id(insn->attr) && op->nbytes < 3) {
                if (!take(insn, &b))
                    return INSN_ERR_NO_DATA;
                op->bytes[op->nbytes++] = b;
                insn->attr = attr_escape(b, last_prefix_id(insn), insn->attr);
            }
        }
        if (insn->attr & (ATTR_VEX_ONLY | ATTR_EVEX_ONLY)) {
            insn->attr = 0;
            return INSN_ERR_INVALID;
        }
    }
    op->got = 1;
    return 0;
}

int decode_modrm(decoded_insn* insn)
{
    if (insn->modrm.got)
        return 0;
    if (int err = run_once(insn->opcode, decode_opcode, insn))
        return err;
    if (insn->attr & ATTR_MODRM) {
        uint8_t b;
        if (!take(insn, &b))
            return INSN_ERR_NO_DATA;
        insn->modrm.value = b;
        insn->modrm.nbytes = 1;
        if (attr_group_id(insn->attr)) {
            // The attributes of a group opcode are final only from here on, since the ModRM byte
            // selects the member.
            insn->attr = attr_group(b, last_prefix_id(insn), insn->attr);
            if (has_vex(insn) && !(insn->attr & ATTR_VEX_OK)) {
                insn->attr = 0;
                return INSN_ERR_INVALID;
            }
        }
    }
    // 64-bit mode makes these operands 8 bytes, but 0x66 (without REX.W or
    // VEX.W) still makes them 2.
    if (insn->x86_64 && (insn->attr & ATTR_FORCE64) && insn->opnd_bytes != 2)
        insn->opnd_bytes = 8;
    insn->modrm.got = 1;
    return 0;
}

int decode_sib(decoded_insn* insn)
{
    if (insn->sib.got)
        return 0;
    if (int err = run_once(insn->modrm, decode_modrm, insn))
        return err;
    if (insn->modrm.nbytes) {
        uint8_t modrm = insn->modrm.bytes[0];
        // ModRM 44 (mod 1, rm 4) is followed by a SIB byte; C4 (mod 3) names a register and is
        // not. 16-bit addressing has no SIB.
        if (insn->addr_bytes != 2 && (modrm >> 6) != 3 && (modrm & 7) == 4) {
            uint8_t b;
            if (!take(insn, &b))
                return INSN_ERR_NO_DATA;
            insn->sib.value = b;
            insn->sib.nbytes = 1;
        }
    }
    insn->sib.got = 1;
    return 0;
}

int decode_displacement(decoded_insn* insn)
{
    if (insn->displacement.got)
        return 0;
    if (int err = run_once(insn->sib, decode_sib, insn))
        return err;
    if (insn->modrm.nbytes) {
        uint8_t modrm = insn->modrm.bytes[0];
        // With 4- or 8-byte addresses ModRM 45 takes one byte, 05 takes four, and 04 takes four
        // only when the SIB base is 5, as in 04 25. With 2-byte addresses 06 takes two.
        unsigned mod = modrm >> 6, rm = modrm & 7;
        unsigned size = 0;
        if (mod == 1)
            size = 1;
        else if (insn->addr_bytes == 2)
            size = mod == 2 || (mod == 0 && rm == 6) ? 2 : 0;
        else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && insn->sib.nbytes && (insn->sib.bytes[0] & 7) == 5))
            size = 4;
        if (size && !take_field(insn, &insn->displacement, size))
            return INSN_ERR_NO_DATA;
    }
    insn->displacement.got = 1;
    return 0;
}

int insn_decode(decoded_insn* insn)
{
    if (insn->immediate1.got)
        return 0;
    if (int err = run_once(insn->displacement, decode_displacement, insn))
        return err;
    opcode_attr a = insn->attr;
    bool ok = true;
    if (a & ATTR_MOFFSET) {
        // These opcodes hold a complete address in place of ModRM, so its size follows the address
        // size and not the operand size.
        ok = insn->addr_bytes == 8 ? take_halves(insn) : take_field(insn, &insn->immediate1, insn->addr_bytes);
    } else {
        unsigned type = attr_imm_type(a);
        switch (type) {
        case IMM_NONE:
            break;
        case IMM_BYTE:
            ok = take_field(insn, &insn->immediate1, 1);
            break;
        case IMM_WORD:
            ok = take_field(insn, &insn->immediate1, 2);
            break;
        case IMM_DWORD:
            ok = take_field(insn, &insn->immediate1, 4);
            break;
        case IMM_QWORD:
            ok = take_halves(insn);
            break;
        case IMM_FAR_POINTER:
            // ptr16:16 or ptr16:32; there is no far pointer with a 64-bit offset.
            if (insn->opnd_bytes == 8)
                return INSN_ERR_INVALID;
            // The offset comes first and the 2-byte selector after it.
            ok = take_field(insn, &insn->immediate1, insn->opnd_bytes) && take_field(insn, &insn->immediate2, 2);
            break;
        case IMM_OPERAND_32:
            // Stops at four bytes: with 8-byte operands this reads four, where IMM_OPERAND reads
            // eight.
            ok = take_field(insn, &insn->immediate1, insn->opnd_bytes == 2 ? 2 : 4);
            break;
        case IMM_OPERAND:
            ok = insn->opnd_bytes == 8 ? take_halves(insn) : take_field(insn, &insn->immediate1, insn->opnd_bytes);
            break;
        }
        // A far pointer already has its selector in immediate2, so it is excluded here.
        if (ok && type != IMM_NONE && type != IMM_FAR_POINTER && (a & ATTR_SECOND_IMM))
            ok = take_field(insn, &insn->immediate2, 1);
    }
    if (!ok)
        return INSN_ERR_NO_DATA;
    // The flags say that the stage has run, not that an immediate exists; nbytes tells that.
    insn->immediate1.got = 1;
    insn->immediate2.got = 1;
    insn->length = static_cast<uint8_t>(insn->next_byte - insn->window_start);
    return 0;
}

bool repeat_prefix_present(decoded_insn* insn)
{
    // Runs the prefix stage on demand; if that fails, the answer is false.
    if (!insn->prefixes.got && decode_prefixes(insn) != 0)
        return false;
    // All four bytes are searched because the repeat prefix need not be last: F3 66 keeps F3 in
    // byte 0 and 66 in byte 3.
    for (unsigned i = 0; i < 4; i++) {
        uint8_t p = insn->prefixes.bytes[i];
        if (p == 0xF2 || p == 0xF3)
            return true;
    }
    return false;
}
