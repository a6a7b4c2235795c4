// PCI option ROMs and Apple platform data copied into setup_data records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <bootproto/boot_params.h>
#include <efi/guids.h>
#include <efi/protocols/apple_device_properties.h>
#include <efi/protocols/apple_set_os.h>
#include <efi/protocols/pci_io.h>
#include <fake_firmware/firmware.h>
#include <fake_firmware/fixture.h>
#include <fake_firmware/pci.h>
#include <fake_firmware/smbios.h>

#include "firmware.h"
#include "platform_data.h"
#include "stub_state.h"

namespace {

using fake_firmware::PciFunction;

struct AppleProperties {
    APPLE_DEVICE_PROPERTIES_PROTOCOL protocol{};
    std::vector<uint8_t> blob;
    EFI_STATUS final_status = EFI_SUCCESS;
    uint32_t claimed_size = 0;  // 0: the blob's size
    int calls = 0;
};
// The instance that get_all answers from, since the callback ignores its protocol argument. It
// points to a local of the running test and is set by install().
AppleProperties* apple;

// Follows the usual two-call pattern: a call without a buffer, or with one too small, gets the
// size needed, and the next one the data. final_status is looked at only after the size check, so
// a failure strikes when the caller has already allocated its record.
EFI_STATUS EFIAPI get_all(APPLE_DEVICE_PROPERTIES_PROTOCOL*, VOID* buffer, UINT32* size)
{
    apple->calls++;
    uint32_t need = apple->claimed_size ? apple->claimed_size : static_cast<uint32_t>(apple->blob.size());
    if (!buffer || *size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (apple->final_status != EFI_SUCCESS)
        return apple->final_status;
    // Copies the real blob even when claimed_size is larger, so the fake does not read past its
    // own data.
    memcpy(buffer, apple->blob.data(), apple->blob.size());
    *size = static_cast<uint32_t>(apple->blob.size());
    return EFI_SUCCESS;
}

class PlatformData : public StubFirmwareTest {
protected:
    void TearDown() override
    {
        // The object it points to belongs to the finished test body, so the pointer must not be
        // left behind.
        apple = nullptr;
        StubFirmwareTest::TearDown();
    }
    // The device-properties protocol, answering with size bytes.
    EFI_HANDLE install(AppleProperties& props, size_t size, uintptr_t version = 0x10000)
    {
        props.protocol.Version = version;
        props.protocol.GetAllProperties = get_all;
        props.blob.assign(size, 0x42);
        apple = &props;
        // The handle is returned so that a test can uninstall the protocol before props goes out
        // of scope.
        return fw().protocols().add(nullptr, APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, &props.protocol);
    }
    // Collects the list in link order by following next until it is 0. It would not return for a
    // list that loops, so the test with such a list compares the link directly.
    std::vector<setup_data*> records(const boot_params& bp)
    {
        std::vector<setup_data*> out;
        for (uint64_t at = bp.hdr.setup_data; at; at = reinterpret_cast<setup_data*>(at)->next)
            out.push_back(reinterpret_cast<setup_data*>(at));
        return out;
    }
    void hand_over(const boot_params& bp)
    {
        // The loader's own record is a local variable and unknown to the fake memory, so only
        // records found there are handed over.
        for (setup_data* r : records(bp))
            if (fw().memory().find(r))
                fw().memory().hand_over(r);
    }
};

TEST_F(PlatformData, OneRecordPerRomInHandleOrderBehindTheLoaders)
{
    auto& pci = fw().module<fake_firmware::PciBus>();
    // Of these six devices only first and second yield a record. The others have no ROM, one that
    // is too large, a failing read or a failing location, and each is placed so that a device
    // after it must still be handled.
    PciFunction none, huge, first, failing_read, failing_location, second;
    first.rom.assign(0x200, 0x55);
    first.vendor = 0x8086;
    first.device = 0x100E;
    first.bus = 2;
    first.function = 1;
    failing_read.rom.assign(0x100, 1);
    failing_read.read_fails = true;
    failing_location.rom.assign(0x100, 2);
    failing_location.location_fails = true;
    second.rom.assign(0x10, 0xAA);
    pci.add(none);
    size_t h = pci.add(huge);
    pci.protocol(h)->RomSize = 0x1000001;  // above 16 MiB: skipped silently
    // A valid image pointer, so the size, one byte above 0x1000000, is the only reason to skip
    // this device.
    pci.protocol(h)->RomImage = first.rom.data();
    pci.add(first);
    pci.add(failing_read);
    pci.add(failing_location);
    pci.add(second);

    boot_params bp{};
    setup_data loader{0, 7, 0};
    // The list is not empty to begin with: new records must go behind the loader's and not replace
    // the head.
    bp.hdr.setup_data = reinterpret_cast<uint64_t>(&loader);
    pci_roms_setup(&bp);

    auto list = records(bp);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], &loader);
    auto* rom = reinterpret_cast<setup_pci_rom*>(list[1]);
    EXPECT_EQ(rom->head.type, SETUP_PCI);
    // The length leaves out the common record head: 48 bytes of further fields and 512 of image
    // make 560.
    EXPECT_EQ(rom->head.len, 0x200u + 48);
    EXPECT_EQ(rom->vendor, 0x8086);
    EXPECT_EQ(rom->devid, 0x100E);
    // Checked because freshly allocated memory need not be zero, so the field has to be written.
    EXPECT_EQ(rom->reserved, 0u);
    EXPECT_EQ(rom->rom_size, 0x200u);
    EXPECT_EQ(rom->bus, 2u);
    EXPECT_EQ(rom->device, 3u);
    EXPECT_EQ(rom->function, 1u);
    // The image follows directly behind the fixed part of the record.
    EXPECT_EQ(memcmp(rom + 1, first.rom.data(), 0x200), 0);
    EXPECT_EQ(reinterpret_cast<setup_pci_rom*>(list[2])->rom_size, 0x10u);
    EXPECT_EQ(fw().memory().find(rom)->type, static_cast<UINT32>(EfiLoaderData));
    // One message for two failing devices: the unreadable vendor is reported, the unknown location
    // is not.
    EXPECT_EQ(fw().con_out().text(), "EFI stub: ERROR: Failed to read rom->vendor\r\n");
    // The record dropped after the failed GetLocation was given back; only the
    // two handed-on records remain (the handle buffer was freed too).
    EXPECT_EQ(fw().memory().live().size(), 2u);
    hand_over(bp);
}

TEST_F(PlatformData, NoPciHandlesNoRecords)
{
    boot_params bp{};
    pci_roms_setup(&bp);
    EXPECT_EQ(bp.hdr.setup_data, 0u);
}

// A loader's list that leads back to itself has no end to link behind: the
// ROMs and the properties are left out instead of the walk going on for ever.
TEST_F(PlatformData, AListWithoutEndTakesNoRecords)
{
    // Both a ROM and the properties are on offer, so their absence afterwards comes from the list
    // alone.
    PciFunction device;
    device.rom.assign(0x100, 0x55);
    fw().module<fake_firmware::PciBus>().add(device);
    AppleProperties props;
    install(props, 32);
    fw().set_vendor(u"Apple");

    setup_data loader{0, 7, 0};
    // The smallest loop: the record is its own successor, so a walk that looks for a next of 0
    // never finds it.
    loader.next = reinterpret_cast<uint64_t>(&loader);
    boot_params bp{};
    bp.hdr.setup_data = reinterpret_cast<uint64_t>(&loader);
    pci_roms_setup(&bp);
    apple_platform_setup(&bp);
    // An unchanged link shows that the loop was neither cut open nor extended.
    EXPECT_EQ(loader.next, reinterpret_cast<uint64_t>(&loader));
    EXPECT_TRUE(fw().memory().live().empty()) << "nothing allocated stays behind";
}

TEST_F(PlatformData, ApplePropertiesOnlyOnAppleFirmware)
{
    AppleProperties props;
    // The protocol is present from the start, so the vendor string alone decides whether it is
    // used.
    install(props, 300);

    boot_params bp{};
    apple_platform_setup(&bp);
    // Not even the size query may reach the protocol.
    EXPECT_EQ(props.calls, 0) << "not Apple firmware";

    fw().set_vendor(u"Apple");
    apple_platform_setup(&bp);
    auto list = records(bp);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->type, SETUP_APPLE_PROPERTIES);
    // The length is the blob alone, without the record head, and the blob lies right behind that
    // head.
    EXPECT_EQ(list[0]->len, 300u);
    EXPECT_EQ(memcmp(list[0] + 1, props.blob.data(), 300), 0);
    hand_over(bp);
}

TEST_F(PlatformData, ApplePropertiesFailures)
{
    fw().set_vendor(u"Apple");
    struct Case {
        uintptr_t version;
        EFI_STATUS final_status;
        uint32_t claimed;
        const char* message;
    } cases[] = {
        {0x20000, EFI_SUCCESS, 0, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
        // The firmware failed to deliver: nothing is handed on, the record is freed.
        {0x10000, EFI_DEVICE_ERROR, 0, ""},
        // The size plus the record head is computed in 64 bits: this is no 8-byte request.
        {0x10000, EFI_SUCCESS, 0xFFFFFFF8, "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
    };
    for (const auto& c : cases) {
        fw().con_out().clear_capture();
        AppleProperties props;
        props.final_status = c.final_status;
        // With the 16-byte head, 0xFFFFFFF8 becomes 0x100000008. Cut to 32 bits that would be 8:
        // the allocation would succeed and the copy would run far past it.
        props.claimed_size = c.claimed;
        EFI_HANDLE h = install(props, 64, c.version);
        boot_params bp{};
        apple_platform_setup(&bp);
        EXPECT_EQ(bp.hdr.setup_data, 0u) << c.version;
        EXPECT_EQ(fw().con_out().text(), c.message);
        // Holds for all three cases, though only the second gets as far as having a record to
        // free.
        EXPECT_TRUE(fw().memory().live().empty());
        // props ends with this round, so its protocol must go, or the next round could find a
        // dangling one first.
        fw().protocols().uninstall(h, &APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, &props.protocol);
    }
}

// The callbacks receive no context, so their calls are collected in a global, in the order in
// which they arrive.
std::vector<std::string> set_os_calls;
EFI_STATUS set_os_status = EFI_SUCCESS;
EFI_STATUS EFIAPI set_os_version(const CHAR8* version)
{
    set_os_calls.push_back(std::string("version ") + reinterpret_cast<const char*>(version));
    return set_os_status;
}
EFI_STATUS EFIAPI set_os_vendor(const CHAR8* vendor)
{
    set_os_calls.push_back(std::string("vendor ") + reinterpret_cast<const char*>(vendor));
    return set_os_status;
}

// The set-OS quirk reads the SMBIOS type 1 product name: only the listed
// models announce themselves, as far as the protocol's version reaches.
TEST_F(PlatformData, SetOsForTheListedModelsOnly)
{
    // The version limits what is called: 0 allows nothing, 1 the OS version, and 2 the vendor
    // before it. The names 15,2 and 15,1x are near misses which show that the whole string must
    // match. In the last case the vendor call fails and the version call is still made.
    struct Case {
        const char* product;
        uint64_t version;
        EFI_STATUS status;
        std::vector<std::string> calls;
        std::string printed;
    } cases[] = {
        {"MacBookPro15,1", 2, EFI_SUCCESS, {"vendor Apple Inc.", "version Mac OS X 10.9"}, ""},
        {"MacBookPro11,3", 1, EFI_SUCCESS, {"version Mac OS X 10.9"}, ""},
        {"MacBookPro16,4", 0, EFI_SUCCESS, {}, ""},
        {"MacBookPro15,2", 2, EFI_SUCCESS, {}, ""},
        {"MacBookPro15,1x", 2, EFI_SUCCESS, {}, ""},
        {"MacBookPro13,3", 2, EFI_DEVICE_ERROR, {"vendor Apple Inc.", "version Mac OS X 10.9"},
         "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
         "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        // Builds new firmware for each round. Otherwise the SMBIOS table, the console text and a
        // protocol pointing to the previous round's set_os would carry over.
        TearDown();
        SetUp();
        fw().set_vendor(u"Apple");
        fw().module<fake_firmware::Smbios>().publish(
            fake_firmware::SmbiosBuilder().system_information("Apple Inc.", c.product).build());
        APPLE_SET_OS_PROTOCOL set_os{c.version, set_os_version, set_os_vendor};
        fw().protocols().add(nullptr, APPLE_SET_OS_PROTOCOL_GUID, &set_os);
        // Cleared per round, because this global is not part of the fixture that was just rebuilt.
        set_os_calls.clear();
        set_os_status = c.status;
        boot_params bp{};
        apple_platform_setup(&bp);
        EXPECT_EQ(set_os_calls, c.calls);
        EXPECT_EQ(fw().con_out().text(), c.printed);
    }
}

}  // namespace
