/*
 * Sends each character to the BIOS teletype and then, if a port is set, to the serial line.
 */
#include "console.h"

#include "bios_regs.h"
#include "machine.h"
#include "port_io.h"

uint16_t setup_serial_port;

namespace {

constexpr uint16_t UART_LSR = 5;
constexpr uint8_t LSR_THRE = 1u << 5;  // transmitter holding register empty
constexpr unsigned UART_POLLS = 0xFFFF;

void serial_putc(uint16_t port, char c)
{
    // The wait is bounded: after 65535 polls the byte is written anyway, so a port that never
    // reports ready cannot hang the output.
    for (unsigned i = 0; i < UART_POLLS && !(inb(static_cast<uint16_t>(port + UART_LSR)) & LSR_THRE); i++)
        rm::cpu_pause();
    outb(static_cast<uint8_t>(c), port);
}

}  // namespace

void console_putc(char c)
{
    if (c == '\n')
        console_putc('\r');
    bios_regs r;
    regs_init(&r);
    r.ah = 0x0E;
    r.al = static_cast<uint8_t>(c);
    r.bx = 0x0007;
    r.cx = 1;
    bios_int_call(0x10, &r, nullptr);
    if (setup_serial_port)
        serial_putc(setup_serial_port, c);
}

void setup_puts(const char* text)
{
    while (*text)
        console_putc(*text++);
}
