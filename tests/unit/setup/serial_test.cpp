/*
 * Checks how the setup program picks a serial console from the command line, programs the UART and
 * sends characters to it. The fixture's port handlers model three UARTs, and uart() notes each
 * port they are asked for, so a test can compare the final registers and also prove that no other
 * device was touched.
 */
#include <map>
#include <set>
#include <string>

#include "console.h"
#include "setup_test.h"

namespace {

// 8250 registers of the UARTs at 0x3F8, 0x2F8 and 0x2E8.
struct Uart {
    // IER and FCR start at 0xFF so that the zeros expected later must have been written.
    uint8_t lcr = 0, dll = 0, dlm = 0, ier = 0xFF, fcr = 0xFF, mcr = 0;
    // Both transmitter-empty bits are set, so output does not wait.
    uint8_t lsr = 0x60;
    unsigned lsr_reads = 0;
    // The divisor is 115200 / baud: 12 stands for 9600.
    uint16_t divisor() const { return static_cast<uint16_t>(dlm << 8 | dll); }
};

class SerialTest : public SetupTest {
protected:
    std::map<uint16_t, Uart> uarts{{0x3F8, {}}, {0x2F8, {}}, {0x2E8, {}}};
    std::set<uint16_t> touched;

    void SetUp() override
    {
        SetupTest::SetUp();
        m().in = [this](uint16_t port) -> uint8_t {
            Uart* u = uart(port);
            if (!u)
                return 0xFF;
            // Bit 7 of LCR turns the first two ports into the divisor latch.
            bool dlab = u->lcr & 0x80;
            switch (port & 7) {
            case 0: return dlab ? u->dll : 0;
            case 1: return dlab ? u->dlm : u->ier;
            case 3: return u->lcr;
            case 5: u->lsr_reads++; return u->lsr;
            default: return 0;
            }
        };
        // A byte written to the first port with the latch closed is a sent character; it changes
        // no register here.
        m().out = [this](uint16_t port, uint32_t v, int) {
            Uart* u = uart(port);
            if (!u)
                return;
            bool dlab = u->lcr & 0x80;
            uint8_t b = static_cast<uint8_t>(v);
            switch (port & 7) {
            case 0: if (dlab) u->dll = b; break;
            case 1: (dlab ? u->dlm : u->ier) = b; break;
            case 2: u->fcr = b; break;
            case 3: u->lcr = b; break;
            case 4: u->mcr = b; break;
            }
        };
    }

    Uart* uart(uint16_t port)
    {
        touched.insert(port);
        // Clearing the low three bits gives the base, so 0x3FD finds the UART at 0x3F8. find is
        // used because operator[] would add a UART for an unknown port.
        auto it = uarts.find(port & ~7);
        return it == uarts.end() ? nullptr : &it->second;
    }
};

TEST_F(SerialTest, ConsoleFromTheCommandLine)
{
    // earlyprintk wins over console= when it names a serial port. Without a baud rate it means
    // 9600, divisor 12, while console=uart keeps the rate found in the divisor latch and falls
    // back to 12 if that holds 0. A port that is 0 or unreadable after earlyprintk=serial becomes
    // 0x3F8.
    const struct {
        const char* cmdline;
        uint16_t port;       // 0: no serial console
        uint16_t divisor;
        uint16_t latch = 0;  // what the divisor latch held before
    } cases[] = {
        {"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
        {"earlyprintk=ttyS0", 0x3F8, 12},
        {"earlyprintk=serial,0x2e8,57600", 0x2E8, 2},
        {"earlyprintk=serial", 0x3F8, 12},
        {"earlyprintk=serial,0xzz", 0x3F8, 12},
        {"earlyprintk=serial,0x0,38400", 0x3F8, 12},
        {"earlyprintk=ttyS1,38400 quiet", 0x2F8, 3},
        {"earlyprintk=vga console=uart8250,io,0x3f8,115200", 0x3F8, 1},
        {"earlyprintk=serial console=uart8250,io,0x2f8", 0x3F8, 12},
        {"console=uart,io,0x3f8", 0x3F8, 1, 1},
        {"console=uart,io,0x3f8", 0x3F8, 12, 0},
        {"console=uart,io,0x2f8,0", 0x2F8, 12},
        // The low 32 bits of the baud number are 0: the default, not a division by zero.
        {"earlyprintk=serial,ttyS0,4294967296", 0x3F8, 12},
        {"console=ttyS0,115200", 0, 0},
        {"earlyprintk=", 0, 0},
        {"quiet", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        fake::reset();
        SetUp();
        // SetUp does not reset the UARTs, so each case restores them and loads its latch, split
        // into low and high byte.
        for (auto& [base, u] : uarts)
            u = Uart{}, u.dll = static_cast<uint8_t>(c.latch), u.dlm = static_cast<uint8_t>(c.latch >> 8);
        touched.clear();
        fake::set_command_line(c.cmdline);
        serial_console_from_cmdline();
        EXPECT_EQ(setup_serial_port, c.port);
        if (!c.port) {
            EXPECT_TRUE(touched.empty());
            continue;
        }
        const Uart& u = uarts[c.port];
        EXPECT_EQ(u.divisor(), c.divisor);
        // Eight data bits, no parity, one stop bit, and bit 7 clear again. Left open, the latch
        // would swallow the characters sent.
        EXPECT_EQ(u.lcr, 0x03);
        EXPECT_EQ(u.ier, 0);
        EXPECT_EQ(u.fcr, 0);
        // DTR and RTS are on.
        EXPECT_EQ(u.mcr, 0x03);
        for (uint16_t port : touched)
            EXPECT_EQ(port & ~7, c.port) << std::hex << port;
    }
}

// Without a port number there is no UART to ask for its divisor: nothing is touched.
TEST_F(SerialTest, ConsoleWithoutPortTouchesNoPort)
{
    fake::set_command_line("console=uart,io,0");
    serial_console_from_cmdline();
    EXPECT_EQ(setup_serial_port, 0);
    EXPECT_TRUE(m().ports.empty());
}

TEST_F(SerialTest, OutputGoesToTheBiosAndThePort)
{
    serial_port_setup(0x3F8, 115200);
    // Drops the writes made during setup; the low divisor byte went to the same port as the
    // characters.
    m().ports.clear();
    setup_puts("a\n");
    EXPECT_EQ(m().screen, "a\r\n");
    EXPECT_EQ(fake::serial_output(0x3F8), "a\r\n");

    // A transmitter that never empties: each character waits 0xFFFF polls and goes out anyway.
    uarts[0x3F8].lsr = 0;
    // The characters sent above have polled the status too, so the count starts again.
    uarts[0x3F8].lsr_reads = 0;
    console_putc('z');
    EXPECT_EQ(uarts[0x3F8].lsr_reads, 0xFFFFu);
    EXPECT_EQ(fake::serial_output(0x3F8), "a\r\nz");
}

}  // namespace
