#pragma once
// The A20 gate: on when 0000:0200 and FFFF:0210 (1 MiB higher) are different memory.

// Non-zero when a write to 0000:0200 did not show at FFFF:0210 within rounds tries.
int gate_a20_check(unsigned rounds);
// Empties the keyboard controller: 0, or -1 when there is none or it never empties.
int kbc_wait_input_empty();
// 0 when A20 is on, -1 when it was still off after 255 rounds of the BIOS,
// the keyboard controller and port 0x92.
int gate_a20_on();
