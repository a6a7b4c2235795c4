/*
 * Routes port accesses to the plain instructions; io_delay needs port_ops_init first.
 */
#include "port_io.h"

setup_port_ops setup_ports;

void port_ops_init()
{
    setup_ports.in8 = plain_in8;
    setup_ports.out8 = plain_out8;
    setup_ports.out16 = plain_out16;
}

void io_delay()
{
    outb(0, 0x80);
}
