#include "port_io.h"

#include "hw.h"

port_io_ops port_io_table;

uint8_t port_in8(uint16_t port)
{
    return port_io_table.in8 ? port_io_table.in8(port) : hw::inb(port);
}

void port_out8(uint16_t port, uint8_t value)
{
    if (port_io_table.out8)
        port_io_table.out8(port, value);
    else
        hw::outb(port, value);
}
