/*
 * Each io_ function tests its own slot on every call, so a partly filled table works, and a slot
 * replaced after port_io_table_fill takes effect at the next access.
 */
#include "port_io.h"

#include "hw.h"

port_io_ops port_io_table;

uint8_t port_read_u8(uint16_t port)
{
    return hw::inb(port);
}

void port_write_u8(uint8_t value, uint16_t port)
{
    hw::outb(port, value);
}

void port_write_u16(uint16_t value, uint16_t port)
{
    hw::outw(port, value);
}

void port_io_table_fill()
{
    // These are run-time addresses, valid only while the image stays where it is now.
    port_io_table.read_u8 = port_read_u8;
    port_io_table.write_u8 = port_write_u8;
    port_io_table.write_u16 = port_write_u16;
}

uint8_t io_read_u8(uint16_t port)
{
    return port_io_table.read_u8 ? port_io_table.read_u8(port) : port_read_u8(port);
}

void io_write_u8(uint8_t value, uint16_t port)
{
    if (port_io_table.write_u8)
        port_io_table.write_u8(value, port);
    else
        port_write_u8(value, port);
}

void io_write_u16(uint16_t value, uint16_t port)
{
    if (port_io_table.write_u16)
        port_io_table.write_u16(value, port);
    else
        port_write_u16(value, port);
}
