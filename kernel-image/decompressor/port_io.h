#pragma once
// Port I/O of the decompressor's devices (UART, VGA registers, i8254). A TDX
// guest replaces the operations with hypervisor calls. The image has no
// relocations, so the table cannot hold link-time function addresses: it
// starts empty, and an empty slot means the plain IN or OUT instruction.
#include <stdint.h>

struct port_io_ops {
    uint8_t (*in8)(uint16_t port);
    void (*out8)(uint16_t port, uint8_t value);
    void (*out16)(uint16_t port, uint16_t value);
};

extern port_io_ops port_io_table;

uint8_t port_in8(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
