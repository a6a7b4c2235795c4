#pragma once
// The register block of bios_int_call: the order in which the entry's
// routine pushes and pops them (PUSHAD, four segment registers, PUSHFD), so
// that one copy loads every register and one stores them.
#include <stdint.h>

#define BIOS_REG32(name, w, lo, hi) \
    union {                         \
        uint32_t e##name;           \
        struct {                    \
            union {                 \
                uint16_t w;         \
                struct {            \
                    uint8_t lo, hi; \
                };                  \
            };                      \
            uint16_t name##_high;   \
        };                          \
    }

struct bios_regs {
    union {
        uint32_t edi;
        uint16_t di;
    };
    union {
        uint32_t esi;
        uint16_t si;
    };
    uint32_t ebp;
    uint32_t esp;  // ignored on input
    BIOS_REG32(bx, bx, bl, bh);
    BIOS_REG32(dx, dx, dl, dh);
    BIOS_REG32(cx, cx, cl, ch);
    BIOS_REG32(ax, ax, al, ah);
    uint16_t gs, fs, es, ds;
    uint32_t eflags;
};
#undef BIOS_REG32

static_assert(sizeof(bios_regs) == 44);
static_assert(__builtin_offsetof(bios_regs, ebx) == 16);
static_assert(__builtin_offsetof(bios_regs, eax) == 28);
static_assert(__builtin_offsetof(bios_regs, gs) == 32);
static_assert(__builtin_offsetof(bios_regs, ds) == 38);
static_assert(__builtin_offsetof(bios_regs, eflags) == 40);

inline constexpr uint32_t EFLAGS_CF = 1u << 0;
inline constexpr uint32_t EFLAGS_ZF = 1u << 6;

// INT n with every register taken from *in; the registers the BIOS left are
// stored in *out when it is given (entry.S).
extern "C" void bios_int_call(uint8_t n, const bios_regs* in, bios_regs* out);

// Zeroes the block, sets the carry flag (a BIOS function that returns
// without touching it reads as failed) and takes DS, ES, FS and GS from the
// current ones.
void regs_init(bios_regs* regs);
