#pragma once
// Port I/O of the decompressor's devices (UART, VGA registers, i8254). A TDX
// guest replaces the operations with hypervisor calls. The image has no
// relocations, so the table cannot hold link-time function addresses: it
// starts empty, and an empty slot means the plain IN or OUT instruction.
#include <stdint.h>

struct port_io_ops {
    uint8_t (*read_u8)(uint16_t port);
    void (*write_u8)(uint8_t value, uint16_t port);
    void (*write_u16)(uint16_t value, uint16_t port);
};

extern port_io_ops port_io_table;

// The plain operations: the processor's IN and OUT instructions.
uint8_t port_read_u8(uint16_t port);
void port_write_u8(uint8_t value, uint16_t port);
void port_write_u16(uint16_t value, uint16_t port);

// Through the table.
uint8_t port_in8(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
