#pragma once
// Every port access of the setup program goes through one table of three
// routines; setup_main fills it with the plain IN and OUT instructions
// before anything else runs.
#include <stdint.h>

struct setup_port_ops {
    uint8_t (*in8)(uint16_t port);
    void (*out8)(uint8_t value, uint16_t port);
    void (*out16)(uint16_t value, uint16_t port);
};

extern setup_port_ops setup_ports;

// The plain instructions (machine_real.cpp, or the host fake).
uint8_t plain_in8(uint16_t port);
void plain_out8(uint8_t value, uint16_t port);
void plain_out16(uint16_t value, uint16_t port);

void port_ops_init();

inline uint8_t inb(uint16_t port)
{
    return setup_ports.in8(port);
}
inline void outb(uint8_t value, uint16_t port)
{
    setup_ports.out8(value, port);
}
inline void outw(uint16_t value, uint16_t port)
{
    setup_ports.out16(value, port);
}

// A short pause between accesses to slow devices: a write to port 0x80.
void io_delay();
