// "efi=disable_early_pci_dma": devices off bus 0 lose their drivers (VGA
// displays excepted), PCI-to-PCI bridges their bus mastering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fake_firmware/firmware.h>
#include <fake_firmware/pci.h>

#include "pci_dma.h"
#include "stub_state.h"

namespace {

using fake_firmware::PciBus;
using fake_firmware::PciFunction;

// The high byte is the base class and the low byte the subclass: 0x0300 and 0x0380 are both
// displays, and only the subclass tells VGA apart.
constexpr uint16_t NETWORK = 0x0200;
constexpr uint16_t VGA = 0x0300;
constexpr uint16_t OTHER_DISPLAY = 0x0380;
constexpr uint16_t BRIDGE = 0x0604;
constexpr uint16_t HOST_BRIDGE = 0x0600;

// The default command 0x0007 has I/O, memory and bus mastering on. Bus mastering is bit 2, so
// taking it away leaves 0x0003.
PciFunction function(uint16_t class_word, UINTN bus, uint16_t command = 0x0007)
{
    PciFunction f;
    f.class_word = class_word;
    f.bus = bus;
    f.command = command;
    return f;
}

class PciDma : public StubFirmwareTest {
protected:
    PciBus& pci() { return fw().module<PciBus>(); }
    std::string console() { return fw().con_out().text(); }
};

TEST_F(PciDma, DisconnectAndBridgeRules)
{
    // The two rules are independent: the bus number and display class decide about the drivers,
    // the bridge class about bus mastering. A bridge on bus 1 therefore meets both, and one on bus
    // 0 only the second.
    struct Case {
        const char* name;
        PciFunction f;
        bool disconnected;
        uint16_t command_after;
    } cases[] = {
        {"network controller on bus 3", function(NETWORK, 3), true, 0x0007},
        {"network controller on bus 0", function(NETWORK, 0), false, 0x0007},
        {"VGA display on bus 1", function(VGA, 1), false, 0x0007},
        {"other display on bus 1", function(OTHER_DISPLAY, 1), true, 0x0007},
        {"bridge on bus 1, bus master on", function(BRIDGE, 1, 0x0007), true, 0x0003},
        {"bridge on bus 0, bus master on", function(BRIDGE, 0, 0x0007), false, 0x0003},
        {"bridge without bus mastering", function(BRIDGE, 0, 0x0003), false, 0x0003},
        {"host bridge", function(HOST_BRIDGE, 0, 0x0007), false, 0x0007},
    };
    std::vector<size_t> index;
    for (const auto& c : cases)
        index.push_back(pci().add(c.f));
    // One walk over all eight devices, so a device treated wrongly because of its neighbour would
    // show as well.
    pci_dma_disable();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(pci().disconnected(index[i]), cases[i].disconnected);
        // Offset 0x04 in configuration space is the command register.
        EXPECT_EQ(pci().config16(index[i], 0x04), cases[i].command_after);
        // Only a command word with bus mastering on is written, and only once.
        bool written = cases[i].f.command != cases[i].command_after;
        EXPECT_EQ(pci().writes(index[i]).size(), written ? 1u : 0u);
    }
    // Every disconnect detaches all drivers and children.
    for (const auto& d : fw().protocols().disconnects) {
        EXPECT_EQ(d.driver, nullptr);
        EXPECT_EQ(d.child, nullptr);
    }
    EXPECT_EQ(console(), "");
}

// Devices whose protocol, location or class word cannot be read are skipped;
// a bridge whose write fails is reported and the walk goes on.
TEST_F(PciDma, FailuresSkipTheDevice)
{
    // Away from bus 0 this controller would lose its drivers, but without a location its bus is
    // unknown, so it must be left alone.
    PciFunction no_location = function(NETWORK, 2);
    no_location.location_fails = true;
    // Both rules would apply to this bridge if its class word could be read. It stays connected
    // and keeps 0x0007.
    PciFunction unreadable = function(BRIDGE, 2);
    unreadable.read_fails = true;
    PciFunction unwritable = function(BRIDGE, 0);
    unwritable.write_fails = true;
    size_t a = pci().add(no_location);
    size_t b = pci().add(unreadable);
    size_t c = pci().add(unwritable);
    // Added last and in working order, so that it is only reached if the walk survives the three
    // failures before it.
    size_t d = pci().add(function(BRIDGE, 0));
    pci_dma_disable();
    EXPECT_FALSE(pci().disconnected(a));
    EXPECT_FALSE(pci().disconnected(b));
    EXPECT_EQ(pci().config16(b, 0x04), 0x0007);
    EXPECT_EQ(pci().config16(c, 0x04), 0x0007);
    EXPECT_EQ(pci().config16(d, 0x04), 0x0003) << "the walk went on past the failed write";
    // Exactly one message: the failed write is reported, while the devices that could not be
    // located or read are passed over silently.
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
}

TEST_F(PciDma, WithoutPciHandles)
{
    pci_dma_disable();
    // No device was added, so the lookup finds nothing, which is reported and ends the step.
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
    EXPECT_TRUE(fw().protocols().disconnects.empty());
}

}  // namespace
