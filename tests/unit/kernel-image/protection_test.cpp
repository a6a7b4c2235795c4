// Keeping the kernel's code executable: through the memory-attribute
// protocol, else through the DXE services' memory-space descriptors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <efi/memory.h>
#include <fake_firmware/firmware.h>
#include <fake_firmware/memory_protection.h>

#include "firmware.h"
#include "protection.h"
#include "stub_state.h"

namespace fake_firmware {

void PrintTo(const AttributeCall& c, std::ostream* os)
{
    *os << std::hex << "{0x" << c.base << ", 0x" << c.length << ", 0x" << c.attributes << "}";
}

}  // namespace fake_firmware

namespace {

using fake_firmware::AttributeCall;
using fake_firmware::DxeServices;
using fake_firmware::GcdDescriptor;
using fake_firmware::MemoryAttribute;

class Protection : public StubFirmwareTest {
protected:
    MemoryAttribute& attributes()
    {
        auto& m = fw().module<MemoryAttribute>();
        memory_attribute_protocol = m.install();
        return m;
    }
    DxeServices& dxe(std::vector<GcdDescriptor> map)
    {
        auto& d = fw().module<DxeServices>();
        dxe_services_table = d.install(std::move(map));
        return d;
    }
    std::string console() { return fw().con_out().text(); }
};

TEST_F(Protection, AttributeProtocolMakesThePagesReadOnlyAndExecutable)
{
    struct Case {
        uint64_t start, size;
        uint64_t page_start, page_length;
    } cases[] = {
        {0x1000800, 0x1000, 0x1000000, 0x2000},
        {0x1000000, 0x1000, 0x1000000, 0x1000},
        {0x2000000, 0x1A00000, 0x2000000, 0x1A00000},
        {0x2000FFF, 1, 0x2000000, 0x1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start);
        TearDown();
        SetUp();
        auto& m = attributes();
        EXPECT_EQ(memory_range_protect(c.start, c.size), EFI_SUCCESS);
        EXPECT_EQ(m.set_calls(), (std::vector<AttributeCall>{{c.page_start, c.page_length, EFI_MEMORY_RO}}));
        EXPECT_EQ(m.clear_calls(), (std::vector<AttributeCall>{{c.page_start, c.page_length, EFI_MEMORY_XP}}));
        EXPECT_EQ(console(), "");
    }
}

TEST_F(Protection, AttributeProtocolFailuresFailTheCall)
{
    struct Case {
        const char* service;
        const char* message;
        size_t clears;
    } cases[] = {
        {"MemoryAttribute.SetMemoryAttributes", "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n", 0},
        {"MemoryAttribute.ClearMemoryAttributes", "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        TearDown();
        SetUp();
        auto& m = attributes();
        // The attribute protocol takes precedence over the DXE services.
        dxe({{0, 0x100000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP}});
        fw().calls().fail(c.service, 1, EFI_ACCESS_DENIED);
        EXPECT_EQ(memory_range_protect(0x1000000, 0x3000), EFI_ACCESS_DENIED);
        EXPECT_EQ(console(), c.message);
        EXPECT_EQ(fw().calls().count("MemoryAttribute.ClearMemoryAttributes"), c.clears);
        EXPECT_EQ(fw().calls().count("Dxe.GetMemorySpaceDescriptor"), 0u);
    }
}

TEST_F(Protection, DxeServicesUnprotectOnlyProtectedSystemMemoryInTheRange)
{
    constexpr uint64_t WB = EFI_MEMORY_WB;
    auto& d = dxe({
        {0x0F00000, 0x200000, EfiGcdMemoryTypeSystemMemory, WB},                 // plain: left alone
        {0x1100000, 0x100000, EfiGcdMemoryTypeSystemMemory, WB | EFI_MEMORY_XP},  // the range starts inside
        {0x1200000, 0x100000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_XP},  // no RAM
        {0x1300000, 0x080000, EfiGcdMemoryTypeMoreReliable, WB | EFI_MEMORY_RO},
        {0x1380000, 0x400000, EfiGcdMemoryTypeSystemMemory, WB | EFI_MEMORY_RO | EFI_MEMORY_XP},  // ends inside
    });
    // [0x10FF800, 0x1400400): pages 0x10FF000 to 0x1401000.
    EXPECT_EQ(memory_range_protect(0x10FF800, 0x300C00), EFI_SUCCESS);
    EXPECT_EQ(d.set_calls(), (std::vector<AttributeCall>{
                                 {0x1100000, 0x100000, WB},
                                 {0x1300000, 0x080000, WB},
                                 {0x1380000, 0x081000, WB},
                             }));
    EXPECT_EQ(fw().calls().count("Dxe.GetMemorySpaceDescriptor"), 5u);
    EXPECT_EQ(console(), "");
}

TEST_F(Protection, DxeServicesFailuresOnlyWarn)
{
    auto& d = dxe({
        {0x1000000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP},
        {0x1001000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP},
    });
    d.set_attributes_status(EFI_ACCESS_DENIED);
    EXPECT_EQ(memory_range_protect(0x1000000, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(console(),
              "EFI stub: WARNING: Unable to unprotect memory range [01000000,01001000]: 800000000000000f\r\n");
    EXPECT_EQ(d.set_calls().size(), 1u) << "the first failure ends the walk";

    // A descriptor that cannot be had ends the walk silently.
    fw().con_out().clear_capture();
    EXPECT_EQ(memory_range_protect(0x4000000, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(console(), "");
}

// A descriptor of no length (or one that does not reach past the address)
// would keep the walk on the same address for ever.
TEST_F(Protection, DxeWalkStopsOnADescriptorThatLeadsNowhere)
{
    struct Case {
        const char* name;
        GcdDescriptor stuck;
    } cases[] = {
        {"zero length", {0x1001000, 0, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB}},
        {"a length that wraps the address space", {0x1001000, ~0xFFFull, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto& d = dxe({{0x1000000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP}, c.stuck,
                       {0x1002000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP}});
        EXPECT_EQ(memory_range_protect(0x1000000, 0x3000), EFI_SUCCESS);
        EXPECT_EQ(fw().calls().count("Dxe.GetMemorySpaceDescriptor"), 2u);
        EXPECT_EQ(d.set_calls(), (std::vector<AttributeCall>{{0x1000000, 0x1000, EFI_MEMORY_WB}}));
    }
}

TEST_F(Protection, NeitherInterfaceNoCall)
{
    size_t before = fw().calls().calls().size();
    EXPECT_EQ(memory_range_protect(0x1000800, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(fw().calls().calls().size(), before);
}

}  // namespace
