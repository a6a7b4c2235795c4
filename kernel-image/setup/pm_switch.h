#pragma once
// The switch to 32-bit protected mode and the jump to code32_start.

// The switch's GDT: null, null, flat 32-bit code (0x10), flat data (0x18),
// a TSS at 0x1000 (0x20).
extern const uint64_t setup_gdt[5];

[[noreturn]] void enter_protected_mode();
