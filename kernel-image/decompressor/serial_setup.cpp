// The serial console's set-up: the UART's programming and the command-line
// forms that choose it.
#include "cmdline.h"
#include "console.h"
#include "numbers.h"
#include "port_io.h"
#include "text_match.h"

namespace {

constexpr uint16_t UART_DATA = 0;
constexpr uint16_t UART_INTERRUPT_ENABLE = 1;
constexpr uint16_t UART_FIFO_CONTROL = 2;
constexpr uint16_t UART_LINE_CONTROL = 3;
constexpr uint16_t UART_MODEM_CONTROL = 4;
constexpr uint8_t LINE_8N1 = 0x03;
constexpr uint8_t MODEM_DTR_RTS = 0x03;
// While this bit is set, registers 0 and 1 are the low and high divisor bytes instead of data and
// interrupt enable.
constexpr uint8_t LINE_DIVISOR_LATCH = 0x80;
// The rate at divisor 1: divisor 12 gives 9600.
constexpr uint32_t UART_CLOCK_BAUD = 115200;
constexpr uint32_t DEFAULT_BAUD = 9600;
constexpr uint16_t COM1 = 0x3F8;
constexpr uint16_t COM2 = 0x2F8;

void uart_out(uint16_t port, uint16_t reg, uint8_t value)
{
    io_write_u8(value, static_cast<uint16_t>(port + reg));
}

uint8_t uart_in(uint16_t port, uint16_t reg)
{
    return io_read_u8(static_cast<uint16_t>(port + reg));
}

// The rate the UART runs at now, from its divisor latch.
uint32_t uart_current_baud(uint16_t port)
{
    // Kept so that the line format returns, and the data register with it, once the divisor has
    // been read.
    uint8_t line = uart_in(port, UART_LINE_CONTROL);
    uart_out(port, UART_LINE_CONTROL, line | LINE_DIVISOR_LATCH);
    uint8_t low = uart_in(port, UART_DATA);
    uint8_t high = uart_in(port, UART_INTERRUPT_ENABLE);
    uart_out(port, UART_LINE_CONTROL, line);
    uint32_t divisor = static_cast<uint32_t>(high) << 8 | low;
    // A latch that reads 0 has no rate and would divide by zero.
    return divisor ? UART_CLOCK_BAUD / divisor : DEFAULT_BAUD;
}

// A number, or fallback when there is none or it is 0.
uint32_t baud_at(const char* text, uint32_t fallback)
{
    const char* end;
    uint64_t baud = parse_unsigned(text, &end, 0);
    return end == text || baud == 0 ? fallback : static_cast<uint32_t>(baud);
}

// "earlyprintk": serial[,0xPORT|,ttySn][,baud] or ttySn[,baud]; the port, or 0.
uint16_t earlyprintk_port(const char* value, uint32_t* baud)
{
    // Stays 0, which makes the caller skip the set-up, unless a serial or ttyS form names a port.
    uint16_t port = 0;
    unsigned at = 0;
    bool port_given = false;
    if (text_starts_with(value, "serial")) {
        port = COM1;
        at = 6;
        if (value[at] == ',')
            at = 7;
        // For "serial,0x2f8,57600" at moves from 7 to 12, then past the comma to 13, where the
        // rate starts. A port of 0, or "0x" without digits, leaves COM1 in place.
        if (text_starts_with(value + at, "0x")) {
            port_given = true;
            const char* end;
            uint64_t given = parse_unsigned(value + at, &end, 16);
            if (given && end > value + at + 2) {
                port = static_cast<uint16_t>(given);
                at = static_cast<unsigned>(end - value);
            }
        }
    } else if (value[0] == ',') {
        at = 1;
    }
    if (!port_given && text_starts_with(value + at, "ttyS")) {
        // "ttyS1,115200" gives COM2 and at 5, then 6 after the comma. A bare "ttyS" advances by 4
        // only, so at rests on the terminator and not behind it.
        port = value[at + 4] == '1' ? COM2 : COM1;
        at += value[at + 4] ? 5 : 4;
    }
    if (value[at] == ',')
        at++;
    *baud = baud_at(value + at, DEFAULT_BAUD);
    return port;
}

// "console": uart8250,io,PORT[,baud] or uart,io,PORT[,baud]; without a rate
// the UART keeps the one it runs at.
void console_option_setup()
{
    // Zero-filled, so that an untouched buffer matches neither form below.
    char value[64] = {};
    cmdline_option_value("console", value, sizeof value);
    const char* at;
    if (text_starts_with(value, "uart8250,io,"))
        at = value + 12;
    else if (text_starts_with(value, "uart,io,"))
        at = value + 8;
    else
        return;
    const char* end;
    uint16_t port = static_cast<uint16_t>(parse_unsigned(at, &end, 0));
    uint32_t baud;
    // The current rate has to be read before uart_init reprograms the divisor; port 0 is never
    // probed.
    if (*end == ',')
        baud = baud_at(end + 1, DEFAULT_BAUD);
    else if (port)
        baud = uart_current_baud(port);
    else
        return;
    if (port)
        uart_init(port, baud);
}

}  // namespace

void uart_init(uint16_t port, uint32_t baud)
{
    // Written with the latch bit clear, so that the next write reaches the interrupt enable
    // register and not the divisor.
    uart_out(port, UART_LINE_CONTROL, LINE_8N1);
    uart_out(port, UART_INTERRUPT_ENABLE, 0);
    uart_out(port, UART_FIFO_CONTROL, 0);
    uart_out(port, UART_MODEM_CONTROL, MODEM_DTR_RTS);
    // Above the UART's clock rate the fastest divisor is 1; 0 would stop it.
    uint32_t divisor = baud ? UART_CLOCK_BAUD / baud : 0;
    if (divisor == 0)
        divisor = 1;
    // The divisor goes out in two bytes: 300 baud gives 384, written as 0x80 and then 0x01.
    // Clearing the latch bit afterwards brings the data register back for output.
    uint8_t line = uart_in(port, UART_LINE_CONTROL);
    uart_out(port, UART_LINE_CONTROL, line | LINE_DIVISOR_LATCH);
    uart_out(port, UART_DATA, static_cast<uint8_t>(divisor));
    uart_out(port, UART_INTERRUPT_ENABLE, static_cast<uint8_t>(divisor >> 8));
    uart_out(port, UART_LINE_CONTROL, line & ~LINE_DIVISOR_LATCH);
    // Set last: a nonzero port is what console_setup takes as a UART already chosen.
    uart_base_port = port;
}

void console_setup()
{
    char value[32] = {};
    if (cmdline_option_value("earlyprintk", value, sizeof value) > 0) {
        uint32_t baud;
        uint16_t port = earlyprintk_port(value, &baud);
        if (port)
            uart_init(port, baud);
    }
    // A UART set up through "earlyprintk" wins; "console" is consulted only while no port is
    // recorded.
    if (!uart_base_port)
        console_option_setup();
}
