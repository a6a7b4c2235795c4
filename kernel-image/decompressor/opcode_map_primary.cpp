// The one-byte opcode map, prefix bytes included, and the groups its opcodes
// lead to.
#include "opcode_tables.h"

using namespace opcode_build;

namespace {

constexpr opcode_table build_primary_map()
{
    opcode_table t{};
    // ADD, OR, ADC, SBB, AND, SUB, XOR, CMP: Eb,Gb  Ev,Gv  Gb,Eb  Gv,Ev  AL,Ib  rAX,Iz
    for (unsigned base = 0x00; base < 0x40; base += 0x08) {
        put(t, base, base + 3, M);
        put(t, base + 4, IB);
        put(t, base + 5, IZ);
    }
    put(t, 0x06, 0x07, I64);  // PUSH/POP ES
    put(t, 0x0E, I64);        // PUSH CS
    put(t, 0x0F, esc(1));
    put(t, 0x16, 0x17, I64);  // PUSH/POP SS
    put(t, 0x1E, 0x1F, I64);  // PUSH/POP DS
    put(t, 0x26, pfx(PFX_ES));
    put(t, 0x27, I64);        // DAA
    put(t, 0x2E, pfx(PFX_CS));
    put(t, 0x2F, I64);        // DAS
    put(t, 0x36, pfx(PFX_SS));
    put(t, 0x37, I64);        // AAA
    put(t, 0x3E, pfx(PFX_DS));
    put(t, 0x3F, I64);        // AAS
    put(t, 0x40, 0x4F, pfx(PFX_REX));  // INC/DEC outside 64-bit mode
    put(t, 0x50, 0x5F, F64);           // PUSH/POP r
    put(t, 0x60, 0x61, I64);           // PUSHA/POPA
    put(t, 0x62, pfx(PFX_EVEX) | M);   // BOUND outside 64-bit mode
    put(t, 0x63, M);                   // ARPL / MOVSXD
    put(t, 0x64, pfx(PFX_FS));
    put(t, 0x65, pfx(PFX_GS));
    put(t, 0x66, pfx(PFX_OPERAND_SIZE));
    put(t, 0x67, pfx(PFX_ADDRESS_SIZE));
    put(t, 0x68, IZ | F64);            // PUSH Iz
    put(t, 0x69, M | IZ);              // IMUL Gv,Ev,Iz
    put(t, 0x6A, IB | F64);            // PUSH Ib
    put(t, 0x6B, M | IB);              // IMUL Gv,Ev,Ib
    put(t, 0x70, 0x7F, IB | F64);      // Jcc Jb
    put(t, 0x80, grp(GRP_1) | M | IB);
    put(t, 0x81, grp(GRP_1) | M | IZ);
    put(t, 0x82, grp(GRP_1) | M | IB | I64);
    put(t, 0x83, grp(GRP_1) | M | IB);
    put(t, 0x84, 0x8E, M);             // TEST, XCHG, MOV, MOV Sreg, LEA
    put(t, 0x8F, pfx(PFX_XOP) | grp(GRP_1A) | M | F64);  // POP Ev
    put(t, 0x9A, IP | I64);            // CALLF Ap
    put(t, 0x9C, 0x9D, F64);           // PUSHF/POPF
    put(t, 0xA0, 0xA3, MOFFS);         // MOV AL/rAX to and from moffs
    put(t, 0xA8, IB);                  // TEST AL,Ib
    put(t, 0xA9, IZ);                  // TEST rAX,Iz
    put(t, 0xB0, 0xB7, IB);            // MOV r8,Ib
    put(t, 0xB8, 0xBF, IV);            // MOV r,Iv
    put(t, 0xC0, 0xC1, grp(GRP_2) | M | IB);
    put(t, 0xC2, IW | F64);            // RET Iw
    put(t, 0xC3, F64);                 // RET
    put(t, 0xC4, pfx(PFX_VEX3) | M);   // LES outside 64-bit mode
    put(t, 0xC5, pfx(PFX_VEX2) | M);   // LDS outside 64-bit mode
    put(t, 0xC6, grp(GRP_11_BYTE) | M | IB);  // MOV Eb,Ib; XABORT Ib
    put(t, 0xC7, grp(GRP_11) | M | IZ);       // MOV Ev,Iz; XBEGIN Jz
    put(t, 0xC8, IW | I2 | F64);       // ENTER Iw,Ib
    put(t, 0xC9, F64);                 // LEAVE
    put(t, 0xCA, IW);                  // RETF Iw
    put(t, 0xCD, IB);                  // INT Ib
    put(t, 0xCE, I64);                 // INTO
    put(t, 0xD0, 0xD3, grp(GRP_2) | M);
    put(t, 0xD4, IB | I64);            // AAM Ib
    put(t, 0xD5, pfx(PFX_REX2) | IB);  // AAD Ib outside 64-bit mode
    put(t, 0xD6, I64);                 // SALC
    put(t, 0xD8, 0xDF, M);             // x87 escapes
    put(t, 0xE0, 0xE3, IB | F64);      // LOOPcc, JrCXZ
    put(t, 0xE4, 0xE7, IB);            // IN/OUT with a port byte
    put(t, 0xE8, 0xE9, IZ | F64);      // CALL/JMP Jz
    put(t, 0xEA, IP | I64);            // JMPF Ap
    put(t, 0xEB, IB | F64);            // JMP Jb
    put(t, 0xF0, pfx(PFX_LOCK));
    put(t, 0xF2, pfx(PFX_REPNE));
    put(t, 0xF3, pfx(PFX_REP));
    put(t, 0xF6, grp(GRP_3_BYTE) | M);
    put(t, 0xF7, grp(GRP_3) | M);
    put(t, 0xFE, grp(GRP_4) | M);
    put(t, 0xFF, grp(GRP_5) | M);
    return t;
}

constexpr opcode_group build_group_5()
{
    opcode_group g{};
    member(g, 2, F64);  // CALL Ev
    member(g, 4, F64);  // JMP Ev
    member(g, 6, F64);  // PUSH Ev
    return g;
}

// TEST with its immediate at /0 (and its alias /1); NOT, NEG, MUL, IMUL, DIV, IDIV.
constexpr opcode_group build_group_3(opcode_attr test_imm)
{
    opcode_group g{};
    member(g, 0, test_imm);
    member(g, 1, test_imm);
    return g;
}

}  // namespace

constexpr opcode_table primary_map = build_primary_map();
constexpr opcode_group group_5 = build_group_5();
constexpr opcode_group group_3_byte = build_group_3(IB);
constexpr opcode_group group_3 = build_group_3(IZ);
