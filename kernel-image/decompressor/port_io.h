#pragma once
// Port I/O of the decompressor's devices (UART, VGA registers, i8254). A TDX
// guest replaces the operations with hypervisor calls. The image has no
// relocations, so the table holds no link-time function addresses: it is
// filled at run time, and an empty slot means the plain IN or OUT
// instruction, so that the EFI path, which never fills it, gets plain I/O.
#include <stdint.h>

struct port_io_ops {
    uint8_t (*read_u8)(uint16_t port);
    void (*write_u8)(uint8_t value, uint16_t port);
    void (*write_u16)(uint16_t value, uint16_t port);
};

extern port_io_ops port_io_table;

// The plain operations.
uint8_t port_read_u8(uint16_t port);
void port_write_u8(uint8_t value, uint16_t port);
void port_write_u16(uint16_t value, uint16_t port);
// Stores the plain operations in the table.
void port_io_table_fill();

// Through the table.
uint8_t io_read_u8(uint16_t port);
void io_write_u8(uint8_t value, uint16_t port);
void io_write_u16(uint16_t value, uint16_t port);
