/*
 * Switches on the A20 address line, without which addresses just above 1 MiB wrap round to low
 * memory. gate_a20_on repeats rounds of the BIOS call, the keyboard controller and port 0x92, and
 * believes only gate_a20_check about the outcome. That check returns nonzero for on, while
 * gate_a20_on and kbc_wait_input_empty return 0 for success and -1 for failure.
 */
#include "a20.h"

#include "bios_regs.h"
#include "machine.h"
#include "port_io.h"

namespace {

constexpr unsigned SHORT_TEST = 32;
constexpr unsigned LONG_TEST = 0x200000;
constexpr unsigned A20_ROUNDS = 255;
constexpr unsigned KBC_ROUNDS = 100000;
constexpr unsigned KBC_MISSING = 32;  // reads of 0xFF that mean no controller

constexpr uint16_t KBC_DATA = 0x60, KBC_STATUS = 0x64;
constexpr uint8_t KBC_OUTPUT_FULL = 1u << 0, KBC_INPUT_FULL = 1u << 1;
constexpr uint8_t KBC_WRITE_OUTPUT_PORT = 0xD1, KBC_OUTPUT_A20_ON = 0xDF, KBC_NULL_COMMAND = 0xFF;
constexpr uint16_t FAST_A20_PORT = 0x92;

bool a20_on_via_bios()
{
    bios_regs r;
    regs_init(&r);
    r.ax = 0x2401;
    bios_int_call(0x15, &r, nullptr);
    return gate_a20_check(SHORT_TEST);
}

bool a20_on_via_kbc()
{
    kbc_wait_input_empty();
    outb(KBC_WRITE_OUTPUT_PORT, KBC_STATUS);
    kbc_wait_input_empty();
    outb(KBC_OUTPUT_A20_ON, KBC_DATA);
    kbc_wait_input_empty();
    // Some controllers act only once the next command arrives.
    outb(KBC_NULL_COMMAND, KBC_STATUS);
    kbc_wait_input_empty();
    // The line may switch with a delay, so this check gets up to 0x200000 tries instead of 32.
    return gate_a20_check(LONG_TEST);
}

bool a20_on_via_port92()
{
    uint8_t v = inb(FAST_A20_PORT);
    outb(static_cast<uint8_t>((v | 0x02) & ~0x01), FAST_A20_PORT);  // bit 0 would reset the machine
    return gate_a20_check(LONG_TEST);
}

}  // namespace

int gate_a20_check(unsigned rounds)
{
    // FFFF:0210 is 0xFFFF0 + 0x210 = 0x100200, which is the same memory as 0000:0200 while A20 is
    // off.
    uint32_t kept = rm::far_read32(0x0000, 0x0200);
    uint32_t value = kept;
    bool differs = false;
    while (rounds-- && !differs) {
        // A new value each time rules out that the two places merely happened to be equal.
        rm::far_write32(0x0000, 0x0200, ++value);
        io_delay();
        differs = rm::far_read32(0xFFFF, 0x0210) != value;
    }
    // The dword belongs to the real-mode interrupt vector table (vector 0x80), so it is put back
    // whatever the outcome.
    rm::far_write32(0x0000, 0x0200, kept);
    return differs;
}

int kbc_wait_input_empty()
{
    unsigned missing = 0;
    for (unsigned i = 0; i < KBC_ROUNDS; i++) {
        io_delay();
        uint8_t status = inb(KBC_STATUS);
        if (status == 0xFF && ++missing == KBC_MISSING)
            return -1;
        // Waiting output is read and dropped, and the status is then polled again.
        if (status & KBC_OUTPUT_FULL) {
            io_delay();
            inb(KBC_DATA);
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

int gate_a20_on()
{
    for (unsigned round = 0; round < A20_ROUNDS; round++) {
        if (gate_a20_check(SHORT_TEST) || a20_on_via_bios())
            return 0;
        int kbc = kbc_wait_input_empty();
        // The BIOS call may have taken effect during the wait, which makes the controller commands
        // unnecessary.
        if (gate_a20_check(SHORT_TEST))
            return 0;
        if (kbc == 0 && a20_on_via_kbc())
            return 0;
        if (a20_on_via_port92())
            return 0;
    }
    return -1;
}
