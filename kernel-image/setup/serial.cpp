// The serial console's set-up from the command line.
#include "console.h"
#include "options.h"
#include "port_io.h"
#include "setup_string.h"

namespace {

// Offsets 0 and 1 reach the divisor latch while LCR_DLAB is set; with it clear, offset 1 is the
// interrupt enable register.
constexpr uint16_t UART_DLL = 0, UART_DLH = 1, UART_IER = 1, UART_FCR = 2, UART_LCR = 3, UART_MCR = 4;
constexpr uint8_t LCR_8N1 = 0x03;
constexpr uint8_t LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR_RTS = 0x03;
constexpr int32_t UART_CLOCK_BAUD = 115200;
constexpr int32_t DEFAULT_BAUD = 9600;
constexpr uint16_t COM1 = 0x3F8, COM2 = 0x2F8;

uint16_t reg(uint16_t port, uint16_t offset)
{
    return static_cast<uint16_t>(port + offset);
}

// A baud number from the command line: its low 32 bits, 9600 for none or 0.
int32_t baud_from(const char* text)
{
    int32_t baud = static_cast<int32_t>(setup_parse_number(text, nullptr, 0));
    return baud == 0 ? DEFAULT_BAUD : baud;
}

// "earlyprintk=serial[,0xPORT|,ttySn][,baud]" and "earlyprintk=ttySn[,baud]".
bool from_earlyprintk()
{
    char value[32];
    if (option_value("earlyprintk", value, sizeof value) <= 0)
        return false;
    int pos = 0;
    uint16_t port = 0;
    if (setup_starts_with(value, "serial")) {
        port = COM1;
        // pos is the index of the next unread character, here just behind "serial".
        pos = 6;
    }
    if (value[pos] == ',' && pos == 6 && value[7] == '0' && value[8] == 'x') {
        const char* end;
        // For "serial,0x3f8,115200" the parse starts at index 7 and stops at the comma at index
        // 12; the baud is then read from index 13.
        port = static_cast<uint16_t>(setup_parse_number(value + 7, &end, 16));
        // Port 0, or no hex digit behind "0x", falls back to COM1. Parsing the baud from index 7
        // then meets that same text, gets 0 and ends at 9600.
        if (port == 0 || end == value + 9) {
            port = COM1;
            pos = 7;
        } else {
            pos = static_cast<int>(end - value);
        }
    } else {
        if (value[pos] == ',')
            pos++;
        if (setup_starts_with(value + pos, "ttyS")) {
            port = value[pos + 4] == '1' ? COM2 : COM1;
            pos += 5;
        }
    }
    if (value[pos] == ',')
        pos++;
    int32_t baud = baud_from(value + pos);
    // Neither "serial" nor "ttyS" was found, so the caller goes on to the console option.
    if (!port)
        return false;
    serial_port_setup(port, baud);
    return true;
}

// The divisor latch as the port holds it, as a baud number.
int32_t current_baud(uint16_t port)
{
    uint8_t lcr = inb(reg(port, UART_LCR));
    // The latch hides other registers while it is open, so the old line control value is put back
    // after the read. A divisor of 12 reads as 115200 / 12 = 9600 baud.
    outb(static_cast<uint8_t>(lcr | LCR_DLAB), reg(port, UART_LCR));
    uint16_t divisor = static_cast<uint16_t>(inb(reg(port, UART_DLL)) | inb(reg(port, UART_DLH)) << 8);
    outb(lcr, reg(port, UART_LCR));
    return divisor ? UART_CLOCK_BAUD / divisor : DEFAULT_BAUD;
}

// "console=uart8250,io,PORT[,baud]" and "console=uart,io,PORT[,baud]".
void from_console()
{
    char value[64];
    if (option_value("console", value, sizeof value) <= 0)
        return;
    const char* text;
    if (setup_starts_with(value, "uart8250,io,"))
        text = value + 12;
    else if (setup_starts_with(value, "uart,io,"))
        text = value + 8;
    else
        return;
    const char* end;
    uint16_t port = static_cast<uint16_t>(setup_parse_number(text, &end, 0));
    // Without a port there is nothing to read the divisor back from.
    if (!port)
        return;
    // Without a baud in the option, the speed already programmed into the port is kept.
    int32_t baud = *end == ',' ? baud_from(end + 1) : current_baud(port);
    serial_port_setup(port, baud);
}

}  // namespace

// Needs a baud other than 0, because it divides by it; baud_from and current_baud both replace 0
// with a usable number.
void serial_port_setup(uint16_t port, int32_t baud)
{
    // This value has the latch bit clear, so the next write at offset 1 reaches interrupt enable
    // and not the divisor.
    outb(LCR_8N1, reg(port, UART_LCR));
    outb(0, reg(port, UART_IER));
    outb(0, reg(port, UART_FCR));
    outb(MCR_DTR_RTS, reg(port, UART_MCR));
    int32_t divisor = UART_CLOCK_BAUD / baud;
    uint8_t lcr = inb(reg(port, UART_LCR));
    outb(static_cast<uint8_t>(lcr | LCR_DLAB), reg(port, UART_LCR));
    outb(static_cast<uint8_t>(divisor), reg(port, UART_DLL));
    outb(static_cast<uint8_t>(divisor >> 8), reg(port, UART_DLH));
    outb(static_cast<uint8_t>(lcr & ~LCR_DLAB), reg(port, UART_LCR));
    // Set last, once the port is fully programmed.
    setup_serial_port = port;
}

void serial_console_from_cmdline()
{
    // earlyprintk wins; console is looked at just when it named no port.
    if (!from_earlyprintk())
        from_console();
}
