/*
 * Checks how the A20 gate gets switched on, against a fake machine whose BIOS call and I/O ports
 * are hooks. A Gate says which ways work, install() turns it into hooks, and the code under test
 * then runs against them. The fake records calls and port writes as events, which show the ways
 * tried and their order. That record and the gate's state are shared, so each table case resets
 * the fake before installing its hooks.
 */
#include <cstring>
#include <string>
#include <vector>

#include "a20.h"
#include "setup_test.h"

namespace {

// Which of the three ways switches the gate on, and whether a keyboard controller answers.
struct Gate {
    // kbc and kbc_present are separate: by default a controller answers but does not open the
    // gate.
    bool bios = false, kbc = false, port92 = false, kbc_present = true;
    uint8_t port92_value = 0;
};

class A20Test : public SetupTest {
protected:
    uint8_t kbc_command = 0;

    // The hooks keep a copy of g because they run after this call has returned.
    void install(const Gate& g)
    {
        m().a20 = false;
        m().bios[0x15] = [this, g](bios_regs& r) {
            if (r.ax == 0x2401 && g.bios)
                m().a20 = true;
        };
        m().in = [this, g](uint16_t port) -> uint8_t {
            // 0x00 means both controller buffers are empty, so waits end at once; 0xFF is what an
            // absent device reads as.
            if (port == 0x64)
                return g.kbc_present ? 0x00 : 0xFF;
            if (port == 0x92)
                return static_cast<uint8_t>(g.port92_value | (m().a20 ? 2 : 0));
            return 0xFF;
        };
        m().out = [this, g](uint16_t port, uint32_t v, int) {
            if (port == 0x64)
                kbc_command = static_cast<uint8_t>(v);
            // The data byte counts just after command 0xD1, which writes the controller's output
            // port; bit 1 there is the gate.
            if (port == 0x60 && kbc_command == 0xD1 && (v & 2) && g.kbc)
                m().a20 = true;
            if (port == 0x92 && (v & 2) && g.port92)
                m().a20 = true;
        };
    }
};

TEST_F(A20Test, EachWayIsTriedInTurnUntilTheGateOpens)
{
    const std::vector<std::string> bios = {"int 15 ax=2401"};
    const std::vector<std::string> kbc = {"int 15 ax=2401", "out 64=d1", "out 60=df", "out 64=ff"};
    const std::vector<std::string> port92 = {"int 15 ax=2401", "out 64=d1", "out 60=df", "out 64=ff", "out 92=02"};
    const struct {
        const char* what;
        Gate gate;
        bool already_on;
        std::vector<std::string> events;
    } cases[] = {
        {"already on", {}, true, {}},
        {"BIOS", {.bios = true}, false, bios},
        {"keyboard controller", {.kbc = true}, false, kbc},
        {"port 0x92", {.port92 = true}, false, port92},
        {"port 0x92 without a keyboard controller", {.port92 = true, .kbc_present = false}, false,
         {"int 15 ax=2401", "out 92=02"}},
        // Bit 0 of port 0x92 resets the machine: it is written clear.
        {"port 0x92 with bit 0 set", {.port92 = true, .kbc_present = false, .port92_value = 1}, false,
         {"int 15 ax=2401", "out 92=02"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        install(c.gate);
        m().a20 = c.already_on;
        const uint32_t kept = 0x12345678;
        fake::put(0x200, &kept, 4);
        EXPECT_EQ(gate_a20_on(), 0);
        EXPECT_TRUE(m().a20);
        EXPECT_EQ(m().events, c.events);
        EXPECT_EQ(fake::state().memory[0x200], 0x78);  // the test word is put back
        uint32_t now;
        std::memcpy(&now, &m().memory[0x200], 4);
        EXPECT_EQ(now, kept);
    }
}

TEST_F(A20Test, CheckSeesTheWrapAtOneMegabyte)
{
    m().a20 = false;
    EXPECT_EQ(gate_a20_check(32), 0);
    // Each of the 32 tries that still sees the wrap costs one delay.
    EXPECT_EQ(m().io_delays, 32u);
    m().a20 = true;
    EXPECT_NE(gate_a20_check(32), 0);
}

TEST_F(A20Test, KeyboardControllerWait)
{
    // Output waiting is read away; then an empty input buffer.
    m().port_reads[0x64] = {0x01, 0x03, 0x02, 0x00};
    // Bit 0 means output is waiting and bit 1 that the input buffer is full. 0x01 and 0x03 each
    // cause a data read, 0x02 just waits, and 0x00 ends the loop.
    EXPECT_EQ(kbc_wait_input_empty(), 0);
    size_t data_reads = 0;
    for (const auto& a : m().ports)
        data_reads += !a.write && a.port == 0x60;
    EXPECT_EQ(data_reads, 2u);

    // 32 reads of 0xFF: no controller.
    m().ports.clear();
    m().port_reads.clear();
    EXPECT_EQ(kbc_wait_input_empty(), -1);
    EXPECT_EQ(m().ports.size(), 32u + 31u);  // status reads, and the data read after each but the last

    // A controller that stays busy gives up after 100000 rounds.
    m().ports.clear();
    m().in = [](uint16_t port) -> uint8_t { return port == 0x64 ? 0x02 : 0; };
    EXPECT_EQ(kbc_wait_input_empty(), -1);
    // With bit 0 clear no data is read, so each round is a single port access.
    EXPECT_EQ(m().ports.size(), 100000u);
}

}  // namespace
