// The instruction decoder on hand-written vectors: the #VC handler's
// instructions, prefixes, REX2, VEX/EVEX/XOP, immediates and displacements,
// the forced-emulation prefix and the byte window. Every vector is decoded
// with its last byte at the end of a readable page, so a read past the window
// crashes the test.
#include <gtest/gtest.h>

#include <string>

#include "insn_decoder.h"
#include "insn_test_support.h"
#include "opcode_tables.h"
#include "page_end.h"

namespace {

using insn_test::parse_hex;

// Every field the decoder filled, in a fixed order; fields that took no
// bytes are left out.
std::string summary(int err, const decoded_insn& in)
{
    if (err)
        return "err " + std::to_string(err);
    std::string s = "len " + std::to_string(in.length);
    char buf[64];
    auto bytes = [&](const char* name, const insn_field& f, unsigned n) {
        s += " ";
        s += name;
        for (unsigned i = 0; i < n; i++) {
            snprintf(buf, sizeof buf, " %02x", f.bytes[i]);
            s += buf;
        }
    };
    auto value = [&](const char* name, const insn_field& f, bool hex) {
        if (!f.nbytes)
            return;
        if (hex)
            snprintf(buf, sizeof buf, " %s 0x%x/%u", name, static_cast<uint32_t>(f.value), f.nbytes);
        else
            snprintf(buf, sizeof buf, " %s %d/%u", name, f.value, f.nbytes);
        s += buf;
    };
    if (in.emulate_prefix_size)
        s += " emu " + std::to_string(in.emulate_prefix_size);
    if (in.prefixes.nbytes) {
        bytes("pfx", in.prefixes, 4);
        s += "/" + std::to_string(in.prefixes.nbytes);
    }
    if (in.rex_prefix.nbytes)
        bytes("rex", in.rex_prefix, in.rex_prefix.nbytes);
    if (in.vex_prefix.nbytes) {
        bytes("vex", in.vex_prefix, in.vex_prefix.nbytes);
        if (in.vex_prefix.nbytes == 2) {
            snprintf(buf, sizeof buf, "(%02x)", in.vex_prefix.bytes[2]);
            s += buf;
        }
    }
    bytes("op", in.opcode, in.opcode.nbytes);
    // An opcode invalid in 64-bit mode keeps only that attribute bit there.
    if (in.x86_64 && in.attr == ATTR_INVALID_64)
        s += " !64";
    if (in.modrm.nbytes)
        bytes("modrm", in.modrm, 1);
    if (in.sib.nbytes)
        bytes("sib", in.sib, 1);
    value("disp", in.displacement, false);
    value("imm", in.immediate1, true);
    value("imm2", in.immediate2, true);
    s += " opnd " + std::to_string(in.opnd_bytes) + " addr " + std::to_string(in.addr_bytes);
    return s;
}

struct Vector {
    bool x86_64;
    const char* bytes;
    const char* want;
};

constexpr bool M64 = true, M32 = false;

class InsnDecoder : public testing::Test {
protected:
    static void SetUpTestSuite() { insn_tables_init(); }

    // Decodes each vector with the window ending after its bytes; then, for a
    // complete decode, every shorter window must run out of bytes.
    static void run(const Vector* vectors, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            const Vector& v = vectors[i];
            SCOPED_TRACE(v.bytes);
            std::vector<uint8_t> bytes = parse_hex(v.bytes);
            decoded_insn insn;
            PageEnd page(bytes);
            auto* start = static_cast<const uint8_t*>(page.data());
            int err = insn_test::decode(start, bytes.size(), v.x86_64, &insn);
            EXPECT_EQ(summary(err, insn), v.want);
            if (err || insn.emulate_prefix_size)
                continue;
            for (size_t n = 0; n < insn.length; n++) {
                std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
                PageEnd short_page(cut);
                decoded_insn partial;
                EXPECT_EQ(insn_test::decode(static_cast<const uint8_t*>(short_page.data()), n, v.x86_64, &partial),
                          INSN_ERR_NO_DATA)
                    << "window of " << n << " bytes";
            }
        }
    }
    template <size_t N> static void run(const Vector (&vectors)[N]) { run(vectors, N); }
};

// The instructions the #VC handler meets, and the Part's edge cases.
TEST_F(InsnDecoder, VcHandlerInstructions)
{
    const Vector vectors[] = {
        {M64, "0f a2", "len 2 op 0f a2 opnd 4 addr 8"},
        {M64, "0f 31", "len 2 op 0f 31 opnd 4 addr 8"},
        {M64, "0f 01 f9", "len 3 op 0f 01 modrm f9 opnd 4 addr 8"},
        {M64, "66 0f a2", "len 3 pfx 66 00 00 66/1 op 0f a2 opnd 2 addr 8"},
        {M64, "66 0f 31", "len 3 pfx 66 00 00 66/1 op 0f 31 opnd 2 addr 8"},
        {M64, "66 0f 01 f9", "len 4 pfx 66 00 00 66/1 op 0f 01 modrm f9 opnd 2 addr 8"},
        // Port I/O: the port byte is an immediate (sign-extended in the value).
        {M64, "e4 80", "len 2 op e4 imm 0xffffff80/1 opnd 4 addr 8"},
        {M64, "e7 71", "len 2 op e7 imm 0x71/1 opnd 4 addr 8"},
        {M64, "66 ef", "len 2 pfx 66 00 00 66/1 op ef opnd 2 addr 8"},
        {M64, "ed", "len 1 op ed opnd 4 addr 8"},
        {M64, "f3 6c", "len 2 pfx f3 00 00 f3/1 op 6c opnd 4 addr 8"},
        {M64, "f3 66 6f", "len 3 pfx f3 66 00 66/2 op 6f opnd 2 addr 8"},
        {M64, "67 f3 6d", "len 3 pfx 67 f3 00 f3/2 op 6d opnd 4 addr 4"},
        {M32, "66 ed", "len 2 pfx 66 00 00 66/1 op ed opnd 2 addr 4"},
        // A sixteenth byte is outside the #VC handler's 15-byte window.
        {M64, "66 67 2e 3e 48 81 84 24 00 00 00 00 78 56 34", "err -61"},
        {M64, "66 67 2e 3e 48 81 84 24 00 00 00 00 78 56 34 12",
         "len 16 pfx 66 67 2e 3e/4 rex 48 op 81 modrm 84 sib 24 disp 0/4 imm 0x12345678/4 opnd 8 addr 4"},
        // A fifth distinct legacy prefix is the opcode.
        {M64, "66 67 2e 3e 26 90", "len 5 pfx 66 67 2e 3e/4 op 26 opnd 2 addr 4"},
    };
    run(vectors);
}

TEST_F(InsnDecoder, RepeatPrefix)
{
    struct Case {
        const char* bytes;
        bool rep;
    } cases[] = {
        {"f3 6c", true}, {"f2 a4", true}, {"66 f3 ef", true}, {"f3 2e 3e 26 64 6e", true},
        {"6c", false},   {"66 6d", false}, {"2e 3e 26 64 f3 6e", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<uint8_t> bytes = parse_hex(c.bytes);
        decoded_insn insn;
        insn_test::decode(bytes.data(), bytes.size(), true, &insn);
        EXPECT_EQ(repeat_prefix_present(&insn), c.rep);
        // Before any stage has run, it decodes the prefixes itself.
        insn = {};
        insn.window_start = insn.next_byte = bytes.data();
        insn.window_end = bytes.data() + bytes.size();
        insn.opnd_bytes = 4;
        insn.addr_bytes = 8;
        insn.x86_64 = 1;
        EXPECT_EQ(repeat_prefix_present(&insn), c.rep);
    }
}

TEST_F(InsnDecoder, LegacyPrefixes)
{
    const Vector vectors[] = {
        // A repeated prefix is counted, stored and applied once.
        {M64, "66 66 90", "len 3 pfx 66 00 00 66/2 op 90 opnd 2 addr 8"},
        {M64, "67 67 8b 00", "len 4 pfx 67 00 00 67/2 op 8b modrm 00 opnd 4 addr 4"},
        // The last prefix selects the variant, wherever 0x66 stands.
        {M64, "f3 66 f3 0f b8 c0", "len 6 pfx f3 66 00 f3/3 op 0f b8 modrm c0 opnd 2 addr 8"},
        {M64, "66 f2 0f 38 f1 c0", "len 6 pfx 66 f2 00 f2/2 op 0f 38 f1 modrm c0 opnd 2 addr 8"},
        // The last prefix moves to byte 3, and what byte 3 held takes its place.
        {M64, "f0 2e 3e 26 f0 90", "len 6 pfx 26 2e 3e f0/5 op 90 opnd 4 addr 8"},
        {M64, "2e 66 3e 26 66 0f 10 c0", "len 8 pfx 2e 26 3e 66/5 op 0f 10 modrm c0 opnd 2 addr 8"},
        // REX.W wins over 0x66; REX only as the last prefix byte.
        {M64, "66 48 b8 88 77 66 55 44 33 22 11",
         "len 11 pfx 66 00 00 66/1 rex 48 op b8 imm 0x55667788/4 imm2 0x11223344/4 opnd 8 addr 8"},
        {M64, "66 b8 34 12", "len 4 pfx 66 00 00 66/1 op b8 imm 0x1234/2 opnd 2 addr 8"},
        {M64, "b8 78 56 34 12", "len 5 op b8 imm 0x12345678/4 opnd 4 addr 8"},
        // Outside 64-bit mode 0x40-0x4F are INC and DEC, and 0x67 selects 16-bit addressing.
        {M32, "48", "len 1 op 48 opnd 4 addr 4"},
        {M32, "67 8b 06 34 12", "len 5 pfx 67 00 00 67/1 op 8b modrm 06 disp 4660/2 opnd 4 addr 2"},
        {M32, "67 8b 04", "len 3 pfx 67 00 00 67/1 op 8b modrm 04 opnd 4 addr 2"},
        {M32, "67 8b 84 fe ff", "len 5 pfx 67 00 00 67/1 op 8b modrm 84 disp -2/2 opnd 4 addr 2"},
    };
    run(vectors);
}

TEST_F(InsnDecoder, AddressingForms)
{
    const Vector vectors[] = {
        {M64, "8b 45 80", "len 3 op 8b modrm 45 disp -128/1 opnd 4 addr 8"},
        {M64, "8b 05 00 00 00 80", "len 6 op 8b modrm 05 disp -2147483648/4 opnd 4 addr 8"},
        {M64, "8b 04 25 78 56 34 12", "len 7 op 8b modrm 04 sib 25 disp 305419896/4 opnd 4 addr 8"},
        {M64, "8b 04 24", "len 3 op 8b modrm 04 sib 24 opnd 4 addr 8"},
        {M64, "8b 44 24 f0", "len 4 op 8b modrm 44 sib 24 disp -16/1 opnd 4 addr 8"},
        {M64, "8b 84 24 00 01 00 00", "len 7 op 8b modrm 84 sib 24 disp 256/4 opnd 4 addr 8"},
        {M64, "8b c4", "len 2 op 8b modrm c4 opnd 4 addr 8"},
        {M64, "67 8b 05 10 00 00 00", "len 7 pfx 67 00 00 67/1 op 8b modrm 05 disp 16/4 opnd 4 addr 4"},
        {M32, "8b 05 78 56 34 12", "len 6 op 8b modrm 05 disp 305419896/4 opnd 4 addr 4"},
    };
    run(vectors);
}

TEST_F(InsnDecoder, Immediates)
{
    const Vector vectors[] = {
        // Memory offsets of address size.
        {M64, "a1 88 77 66 55 44 33 22 11", "len 9 op a1 imm 0x55667788/4 imm2 0x11223344/4 opnd 4 addr 8"},
        {M64, "67 a3 78 56 34 12", "len 6 pfx 67 00 00 67/1 op a3 imm 0x12345678/4 opnd 4 addr 4"},
        {M32, "67 a1 34 12", "len 4 pfx 67 00 00 67/1 op a1 imm 0x1234/2 opnd 4 addr 2"},
        // Far pointers outside 64-bit mode; invalid opcodes in it.
        {M32, "ea 78 56 34 12 cd ab", "len 7 op ea imm 0x12345678/4 imm2 0xffffabcd/2 opnd 4 addr 4"},
        {M32, "66 9a 34 12 cd ab", "len 6 pfx 66 00 00 66/1 op 9a imm 0x1234/2 imm2 0xffffabcd/2 opnd 2 addr 4"},
        {M64, "ea 78 56 34 12 cd ab", "len 1 op ea !64 opnd 4 addr 8"},
        {M64, "06", "len 1 op 06 !64 opnd 4 addr 8"},
        {M32, "06", "len 1 op 06 opnd 4 addr 4"},
        // ENTER: a word and a byte.
        {M64, "c8 10 00 01", "len 4 op c8 imm 0x10/2 imm2 0x1/1 opnd 8 addr 8"},
        {M64, "c2 08 00", "len 3 op c2 imm 0x8/2 opnd 8 addr 8"},
        // Operand-size immediates, at most 32 bits (Iz) or not (Iv).
        {M64, "48 81 c0 78 56 34 92", "len 7 rex 48 op 81 modrm c0 imm 0x92345678/4 opnd 8 addr 8"},
        {M64, "66 81 c0 34 92", "len 5 pfx 66 00 00 66/1 op 81 modrm c0 imm 0xffff9234/2 opnd 2 addr 8"},
        {M64, "69 c0 78 56 34 12", "len 6 op 69 modrm c0 imm 0x12345678/4 opnd 4 addr 8"},
        {M64, "6b c0 fe", "len 3 op 6b modrm c0 imm 0xfffffffe/1 opnd 4 addr 8"},
        {M64, "e8 00 00 00 80", "len 5 op e8 imm 0x80000000/4 opnd 8 addr 8"},
        {M64, "0f 84 00 01 00 00", "len 6 op 0f 84 imm 0x100/4 opnd 8 addr 8"},
        {M64, "0f 3a 0f c1 08", "len 5 op 0f 3a 0f modrm c1 imm 0x8/1 opnd 4 addr 8"},
        // SSE4a EXTRQ and INSERTQ: two byte immediates.
        {M64, "66 0f 78 c0 04 08", "len 6 pfx 66 00 00 66/1 op 0f 78 modrm c0 imm 0x4/1 imm2 0x8/1 opnd 2 addr 8"},
        {M64, "f2 0f 78 c1 04 08", "len 6 pfx f2 00 00 f2/1 op 0f 78 modrm c1 imm 0x4/1 imm2 0x8/1 opnd 4 addr 8"},
        // 3DNow!: the operation byte follows the operands.
        {M64, "0f 0f c1 9e", "len 4 op 0f 0f modrm c1 imm 0xffffff9e/1 opnd 4 addr 8"},
        // AAD outside 64-bit mode (0xD5 is REX2 inside it).
        {M32, "d5 0a", "len 2 op d5 imm 0xa/1 opnd 4 addr 4"},
    };
    run(vectors);
}

TEST_F(InsnDecoder, Groups)
{
    const Vector vectors[] = {
        {M64, "f6 c0 12", "len 3 op f6 modrm c0 imm 0x12/1 opnd 4 addr 8"},
        {M64, "f6 d0", "len 2 op f6 modrm d0 opnd 4 addr 8"},
        {M64, "66 f7 c0 34 12", "len 5 pfx 66 00 00 66/1 op f7 modrm c0 imm 0x1234/2 opnd 2 addr 8"},
        {M64, "48 f7 c0 78 56 34 12", "len 7 rex 48 op f7 modrm c0 imm 0x12345678/4 opnd 8 addr 8"},
        {M64, "f7 d8", "len 2 op f7 modrm d8 opnd 4 addr 8"},
        {M64, "ff d0", "len 2 op ff modrm d0 opnd 8 addr 8"},
        {M64, "ff c0", "len 2 op ff modrm c0 opnd 4 addr 8"},
        {M64, "ff 30", "len 2 op ff modrm 30 opnd 8 addr 8"},
        {M64, "ff 18", "len 2 op ff modrm 18 opnd 4 addr 8"},
        {M32, "ff d0", "len 2 op ff modrm d0 opnd 4 addr 4"},
        {M64, "0f ba e0 05", "len 4 op 0f ba modrm e0 imm 0x5/1 opnd 4 addr 8"},
        {M64, "0f 71 d0 05", "len 4 op 0f 71 modrm d0 imm 0x5/1 opnd 4 addr 8"},
        {M64, "66 0f 73 f8 05", "len 5 pfx 66 00 00 66/1 op 0f 73 modrm f8 imm 0x5/1 opnd 2 addr 8"},
        {M64, "0f 73 f8 05", "len 3 op 0f 73 modrm f8 opnd 4 addr 8"},
        {M64, "c5 f9 71 d0 05", "len 5 vex c5 f9(79) op 71 modrm d0 imm 0x5/1 opnd 4 addr 8"},
        {M64, "c5 f8 71 d0 05", "err -22"},
        {M64, "c5 f8 ae 10", "len 4 vex c5 f8(78) op ae modrm 10 opnd 4 addr 8"},
        {M64, "c5 f9 ae 10", "err -22"},
        {M64, "c4 e2 78 f3 c8", "len 5 vex c4 e2 78 op f3 modrm c8 opnd 4 addr 8"},
        {M64, "c4 e2 78 f3 c0", "err -22"},
        {M64, "c4 e2 79 f3 c8", "err -22"},
        {M64, "0f 38 f3 c8", "err -22"},
        {M64, "62 f2 7d 48 c6 0c 88", "len 7 vex 62 f2 7d 48 op c6 modrm 0c sib 88 opnd 4 addr 8"},
        {M64, "c4 e2 79 c6 0c 88", "err -22"},
        {M64, "8f ea 78 12 c0 78 56 34 12", "len 9 vex 8f ea 78 op 12 modrm c0 imm 0x12345678/4 opnd 4 addr 8"},
    };
    run(vectors);
}

// 0x66 shortens even the operand that 64-bit mode otherwise makes 8 bytes.
TEST_F(InsnDecoder, OperandSizeOverrideOfForcedOperands)
{
    const Vector vectors[] = {
        {M64, "6a 12", "len 2 op 6a imm 0x12/1 opnd 8 addr 8"},
        {M64, "66 6a 12", "len 3 pfx 66 00 00 66/1 op 6a imm 0x12/1 opnd 2 addr 8"},
        {M64, "66 68 34 12", "len 4 pfx 66 00 00 66/1 op 68 imm 0x1234/2 opnd 2 addr 8"},
        {M64, "66 50", "len 2 pfx 66 00 00 66/1 op 50 opnd 2 addr 8"},
        {M64, "66 48 50", "len 3 pfx 66 00 00 66/1 rex 48 op 50 opnd 8 addr 8"},
        {M64, "66 ff 30", "len 3 pfx 66 00 00 66/1 op ff modrm 30 opnd 2 addr 8"},
        {M64, "66 e8 34 12", "len 4 pfx 66 00 00 66/1 op e8 imm 0x1234/2 opnd 2 addr 8"},
        {M64, "66 0f a0", "len 3 pfx 66 00 00 66/1 op 0f a0 opnd 2 addr 8"},
        {M64, "66 d5 00 6a 12", "len 5 pfx 66 00 00 66/1 rex d5 00 op 6a imm 0x12/1 opnd 2 addr 8"},
        {M32, "66 6a 12", "len 3 pfx 66 00 00 66/1 op 6a imm 0x12/1 opnd 2 addr 4"},
        {M32, "6a 12", "len 2 op 6a imm 0x12/1 opnd 4 addr 4"},
    };
    run(vectors);
}

TEST_F(InsnDecoder, Rex2)
{
    const Vector vectors[] = {
        // Map 0 (payload bit 7 clear) is the primary map.
        {M64, "d5 00 89 c8", "len 4 rex d5 00 op 89 modrm c8 opnd 4 addr 8"},
        {M64, "d5 08 b8 88 77 66 55 44 33 22 11",
         "len 11 rex d5 08 op b8 imm 0x55667788/4 imm2 0x11223344/4 opnd 8 addr 8"},
        {M64, "d5 18 50", "len 3 rex d5 18 op 50 opnd 8 addr 8"},
        {M64, "d5 11 8b 44 24 08", "len 6 rex d5 11 op 8b modrm 44 sib 24 disp 8/1 opnd 4 addr 8"},
        // JMPABS: REX2 with A1 and a 64-bit absolute target.
        {M64, "d5 00 a1 88 77 66 55 44 33 22 11",
         "len 11 rex d5 00 op a1 imm 0x55667788/4 imm2 0x11223344/4 opnd 4 addr 8"},
        // Map 1 (payload bit 7 set) is the 0x0F map, variants by the last prefix.
        {M64, "d5 80 af c0", "len 4 rex d5 80 op af modrm c0 opnd 4 addr 8"},
        {M64, "d5 c8 af c0", "len 4 rex d5 c8 op af modrm c0 opnd 8 addr 8"},
        {M64, "f3 d5 80 b8 c0", "len 5 pfx f3 00 00 f3/1 rex d5 80 op b8 modrm c0 opnd 4 addr 8"},
        {M64, "66 d5 80 b6 c0", "len 5 pfx 66 00 00 66/1 rex d5 80 op b6 modrm c0 opnd 2 addr 8"},
        {M64, "d5 80 a2", "len 3 rex d5 80 op a2 opnd 4 addr 8"},
        {M64, "d5 80 84 00 01 00 00", "len 7 rex d5 80 op 84 imm 0x100/4 opnd 8 addr 8"},
        // A form that only EVEX has is invalid with REX2 as with no prefix at all.
        {M64, "f2 d5 80 6f c0", "err -22"},
        // REX2 ends the prefixes: a VEX byte after it is an opcode.
        {M64, "d5 00 c5 c0", "len 4 rex d5 00 op c5 modrm c0 opnd 4 addr 8"},
        // The payload and the opcode must lie in the window.
        {M64, "d5", "err -61"},
        {M64, "d5 00", "err -61"},
        // A far pointer has no 64-bit offset.
        {M64, "d5 08 9a 00 00 00 00 00 00 00 00 00 00", "err -22"},
    };
    run(vectors);
}

TEST_F(InsnDecoder, VexEvexXop)
{
    const Vector vectors[] = {
        {M64, "c5 f8 77", "len 3 vex c5 f8(78) op 77 opnd 4 addr 8"},
        {M64, "c5 fc 58 c1", "len 4 vex c5 fc(7c) op 58 modrm c1 opnd 4 addr 8"},
        {M64, "c4 e2 79 18 00", "len 5 vex c4 e2 79 op 18 modrm 00 opnd 4 addr 8"},
        {M64, "c4 e2 f9 90 04 08", "len 6 vex c4 e2 f9 op 90 modrm 04 sib 08 opnd 8 addr 8"},
        {M64, "c4 e3 79 0f c1 05", "len 6 vex c4 e3 79 op 0f modrm c1 imm 0x5/1 opnd 4 addr 8"},
        {M64, "62 f1 7c 48 58 c1", "len 6 vex 62 f1 7c 48 op 58 modrm c1 opnd 4 addr 8"},
        {M64, "62 f1 fd 48 6f 40 01", "len 7 vex 62 f1 fd 48 op 6f modrm 40 disp 1/1 opnd 8 addr 8"},
        {M64, "62 f3 7d 48 25 c1 96", "len 7 vex 62 f3 7d 48 op 25 modrm c1 imm 0xffffff96/1 opnd 4 addr 8"},
        // EVEX-only forms need EVEX; VEX-only forms need some VEX-style prefix.
        {M64, "c5 fb 6f c0", "err -22"},
        {M64, "62 f1 7f 48 6f c0", "len 6 vex 62 f1 7f 48 op 6f modrm c0 opnd 4 addr 8"},
        {M64, "66 0f 38 18 00", "err -22"},
        {M64, "c5 f9 05", "err -22"},
        // Maps: VEX has 1-7 at most, and only 1-3, 5 and 6 exist for VEX with these opcodes.
        {M64, "c4 e0 79 00 c0", "err -22"},
        {M64, "c4 e8 79 00 c0", "err -22"},
        {M64, "c4 ff 79 00 c0", "err -22"},
        {M64, "62 f5 7c 48 58 c1", "len 6 vex 62 f5 7c 48 op 58 modrm c1 opnd 4 addr 8"},
        {M64, "c4 e5 78 58 c1", "err -22"},
        // EVEX map 4: promoted integer instructions, 16-bit by pp = 0x66 unless W.
        {M64, "62 f4 7c 18 01 c1", "len 6 vex 62 f4 7c 18 op 01 modrm c1 opnd 4 addr 8"},
        {M64, "62 f4 7d 18 01 c1", "len 6 vex 62 f4 7d 18 op 01 modrm c1 opnd 2 addr 8"},
        {M64, "62 f4 7d 18 81 c0 34 12", "len 8 vex 62 f4 7d 18 op 81 modrm c0 imm 0x1234/2 opnd 2 addr 8"},
        {M64, "62 f4 fd 18 81 c0 78 56 34 12",
         "len 10 vex 62 f4 fd 18 op 81 modrm c0 imm 0x12345678/4 opnd 8 addr 8"},
        {M64, "62 f4 7c 18 81 c0 78 56 34 12",
         "len 10 vex 62 f4 7c 18 op 81 modrm c0 imm 0x12345678/4 opnd 4 addr 8"},
        {M64, "62 f4 7c 18 8f c0", "len 6 vex 62 f4 7c 18 op 8f modrm c0 opnd 8 addr 8"},
        {M64, "c4 e4 78 01 c1", "err -22"},
        // Map 7: URDMSR with a 32-bit MSR number.
        {M64, "c4 e7 7b f8 c0 78 56 34 12", "len 9 vex c4 e7 7b op f8 modrm c0 imm 0x12345678/4 opnd 4 addr 8"},
        {M64, "c4 e7 78 f8 c0 78 56 34 12", "err -22"},
        // XOP: maps 8 (byte immediate), 9 and 10 (doubleword immediate).
        {M64, "8f e8 78 c0 c1 05", "len 6 vex 8f e8 78 op c0 modrm c1 imm 0x5/1 opnd 4 addr 8"},
        {M64, "8f e9 78 c1 c0", "len 5 vex 8f e9 78 op c1 modrm c0 opnd 4 addr 8"},
        {M64, "8f e9 f8 90 c0", "len 5 vex 8f e9 f8 op 90 modrm c0 opnd 8 addr 8"},
        {M64, "8f ea 78 10 c0 78 56 34 12", "len 9 vex 8f ea 78 op 10 modrm c0 imm 0x12345678/4 opnd 4 addr 8"},
        {M64, "8f eb 78 10 c0", "err -22"},
        {M64, "8f e9 78 00 c0", "err -22"},
        // POP: ModRM reg 0 is never XOP.
        {M64, "8f c0", "len 2 op 8f modrm c0 opnd 8 addr 8"},
        {M64, "8f 40 08", "len 3 op 8f modrm 40 disp 8/1 opnd 8 addr 8"},
        // Outside 64-bit mode a memory-form next byte makes LES, LDS, BOUND and POP.
        {M32, "c4 00", "len 2 op c4 modrm 00 opnd 4 addr 4"},
        {M32, "c5 05 34 12 00 00", "len 6 op c5 modrm 05 disp 4660/4 opnd 4 addr 4"},
        {M32, "62 00", "len 2 op 62 modrm 00 opnd 4 addr 4"},
        {M32, "8f 08", "len 2 op 8f modrm 08 opnd 4 addr 4"},
        {M32, "c5 f8 77", "len 3 vex c5 f8(78) op 77 opnd 4 addr 4"},
        {M32, "c4 e2 f9 90 04 08", "len 6 vex c4 e2 f9 op 90 modrm 04 sib 08 opnd 4 addr 4"},
        {M32, "8f e9 f8 90 c0", "len 5 vex 8f e9 f8 op 90 modrm c0 opnd 4 addr 4"},
        {M32, "62 f1 fd 48 6f 40 01", "len 7 vex 62 f1 fd 48 op 6f modrm 40 disp 1/1 opnd 4 addr 4"},
    };
    run(vectors);
}

TEST_F(InsnDecoder, ForcedEmulationPrefix)
{
    const Vector vectors[] = {
        {M64, "0f 0b 78 65 6e 0f a2", "len 7 emu 5 op 0f a2 opnd 4 addr 8"},
        {M64, "0f 0b 6b 76 6d 66 0f 31", "len 8 emu 5 pfx 66 00 00 66/1 op 0f 31 opnd 2 addr 8"},
        {M64, "0f 0b 6b 76 6d", "err -61"},
        {M64, "0f 0b 6b 76 6e", "len 2 op 0f 0b opnd 4 addr 8"},
        {M64, "0f 0b 78 65", "len 2 op 0f 0b opnd 4 addr 8"},
        {M32, "0f 0b 78 65 6e e4 70", "len 7 emu 5 op e4 imm 0x70/1 opnd 4 addr 4"},
    };
    run(vectors);
}

// The stages run the earlier ones themselves and keep their result.
TEST_F(InsnDecoder, StagesRunTheirPredecessors)
{
    std::vector<uint8_t> bytes = parse_hex("66 81 84 24 10 00 00 00 34 12");
    decoded_insn insn;
    insn = {};
    insn.window_start = insn.next_byte = bytes.data();
    insn.window_end = bytes.data() + bytes.size();
    insn.opnd_bytes = 4;
    insn.addr_bytes = 8;
    insn.x86_64 = 1;
    ASSERT_EQ(decode_sib(&insn), 0);
    EXPECT_TRUE(insn.prefixes.got && insn.opcode.got && insn.modrm.got && insn.sib.got);
    EXPECT_FALSE(insn.displacement.got);
    EXPECT_EQ(insn.next_byte - bytes.data(), 4);
    ASSERT_EQ(decode_modrm(&insn), 0);
    EXPECT_EQ(insn.next_byte - bytes.data(), 4);
    ASSERT_EQ(insn_decode(&insn), 0);
    EXPECT_TRUE(insn.displacement.got && insn.immediate1.got);
    EXPECT_EQ(insn.length, 10);
    EXPECT_EQ(insn.immediate1.value, 0x1234);
    EXPECT_EQ(insn_decode(&insn), 0);
    EXPECT_EQ(insn.length, 10);
}

// The rows of the primary map and of escape map 1 that fix the table layout.
TEST(OpcodeTables, TellingRows)
{
    insn_tables_init();
    using namespace opcode_build;
    struct Row {
        uint8_t opcode;
        opcode_attr want;
    } primary[] = {
        {0x0F, esc(1)},
        {0x80, grp(GRP_1) | M | IB},
        {0x81, grp(GRP_1) | M | IZ},
        {0x69, M | IZ},
        {0x6A, IB | F64},
        {0xB8, IV},
        {0xC8, IW | I2 | F64},
        {0xA1, MOFFS},
        {0xA3, MOFFS},
        {0xE4, IB}, {0xE5, IB}, {0xE6, IB}, {0xE7, IB},
        {0xEC, 0}, {0xED, 0}, {0xEE, 0}, {0xEF, 0}, {0x6C, 0}, {0x6D, 0}, {0x6E, 0}, {0x6F, 0},
        {0xE8, IZ | F64},
        {0xEA, IP | I64},
        {0x9A, IP | I64},
        {0x06, I64},
        {0x0E, I64},
        {0xF6, grp(GRP_3_BYTE) | M},
        {0xF7, grp(GRP_3) | M},
        {0x8F, pfx(PFX_XOP) | grp(GRP_1A) | M | F64},
        {0xD5, pfx(PFX_REX2) | IB},
        {0xC4, pfx(PFX_VEX3) | M},
        {0xC5, pfx(PFX_VEX2) | M},
        {0x62, pfx(PFX_EVEX) | M},
    };
    EXPECT_EQ(GRP_1, 1u);
    EXPECT_EQ(GRP_1A, 2u);
    EXPECT_EQ(GRP_3_BYTE, 6u);
    EXPECT_EQ(GRP_3, 7u);
    for (const Row& r : primary)
        EXPECT_EQ(attr_primary(r.opcode), r.want) << std::hex << "primary 0x" << unsigned(r.opcode);
    Row map1[] = {{0x38, esc(2)}, {0x3A, esc(3)}, {0x01, grp(GRP_7) | M}, {0xA2, 0}, {0x31, 0}};
    for (const Row& r : map1)
        EXPECT_EQ(attr_escape(r.opcode, 0, attr_primary(0x0F)), r.want) << std::hex << "0x0F 0x" << unsigned(r.opcode);
    // Legacy prefixes are ids 1-11, REX 12.
    const uint8_t legacy[] = {0x66, 0xF3, 0xF2, 0xF0, 0x2E, 0x3E, 0x26, 0x64, 0x65, 0x36, 0x67};
    for (unsigned i = 0; i < sizeof legacy; i++)
        EXPECT_EQ(attr_prefix_id(attr_primary(legacy[i])), i + 1);
    for (unsigned b = 0x40; b <= 0x4F; b++)
        EXPECT_EQ(attr_prefix_id(attr_primary(static_cast<uint8_t>(b))), unsigned(PFX_REX));
}

// The VEX/EVEX lookup has tables for maps 1-7 only and reads nothing beyond
// them for any other map number; XOP has maps 8-10 of 8-31.
TEST(OpcodeTables, AvxAndXopLookupsStayInsideTheirTables)
{
    insn_tables_init();
    for (unsigned map = 0; map < 64; map++) {
        for (unsigned pp = 0; pp < 8; pp++) {
            bool mapped = map >= 1 && map <= 7 && pp < 4;
            unsigned entries = 0;
            for (unsigned op = 0; op < 256; op++)
                entries += attr_avx(static_cast<uint8_t>(op), map, pp) != 0;
            if (!mapped)
                EXPECT_EQ(entries, 0u) << "map " << map << " pp " << pp;
        }
        unsigned entries = 0;
        for (unsigned op = 0; op < 256; op++)
            entries += attr_xop(static_cast<uint8_t>(op), map) != 0;
        if (map >= 8 && map <= 10)
            EXPECT_GT(entries, 0u) << "XOP map " << map;
        else
            EXPECT_EQ(entries, 0u) << "XOP map " << map;
    }
    for (unsigned map = 1; map <= 7; map++) {
        unsigned entries = 0;
        for (unsigned pp = 0; pp < 4; pp++)
            for (unsigned op = 0; op < 256; op++)
                entries += attr_avx(static_cast<uint8_t>(op), map, pp) != 0;
        EXPECT_GT(entries, 0u) << "map " << map;
    }
}

}  // namespace
