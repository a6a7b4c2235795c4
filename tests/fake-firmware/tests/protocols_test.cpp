// The handle database: device-path matching, installs and uninstalls, lookups and the
// configuration tables.

#include <gtest/gtest.h>

#include "efi/guids.h"
#include "efi/protocols/load_file.h"
#include "fake_firmware/fixture.h"

namespace fake_firmware {
namespace {

class Protocols : public FakeFirmwareTest {};

constexpr EFI_GUID kPart = efi_guid("11111111-2222-3333-4444-555555555555");

// LocateDevicePath must pick the handle with the longest matching path among those carrying the
// requested protocol, and move the caller's path pointer past the matched nodes.
TEST_F(Protocols, LocateDevicePathFindsTheLongestWholeNodePrefix) {
    // Only the addresses of these matter, as distinct interface pointers; nothing is called
    // through them.
    static int disk_io, fs_io;
    DevicePath disk = DevicePath().acpi().pci(2, 0).sata(0);
    DevicePath part = DevicePath(disk).hard_drive(1, 2048, 8192, kPart);
    // A null handle asks for a new one. The disk ends up with block I/O only, the partition with
    // block I/O and a file system.
    EFI_HANDLE disk_h = fw().protocols().add_device_path(nullptr, disk);
    fw().protocols().add(disk_h, EFI_BLOCK_IO_PROTOCOL_GUID, &disk_io);
    EFI_HANDLE part_h = fw().protocols().add_device_path(nullptr, part);
    fw().protocols().add(part_h, EFI_BLOCK_IO_PROTOCOL_GUID, &fs_io);
    fw().protocols().add(part_h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs_io);
    // A handle whose path is a byte prefix of the partition's but ends inside a node.
    DevicePath other = DevicePath().acpi().pci(2, 0);
    EFI_HANDLE other_h = fw().protocols().add_device_path(nullptr, other);
    fw().protocols().add(other_h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs_io);

    // The protocol decides the winner. For a second partition of the disk, block I/O resolves to
    // the disk and leaves the 42-byte partition node, while the file system resolves to the PCI
    // controller and leaves the 10-byte SATA node as well. The last case has nodes of the same
    // type and length as the registered path, so only comparing their payload tells them apart.
    struct Case {
        const char* what;
        DevicePath query;
        const EFI_GUID* protocol;
        EFI_STATUS status;
        EFI_HANDLE handle;
        // The file node for \EFI\a.efi has a 4-byte header and 11 UTF-16 units with the
        // terminator: 4 + 22 = 26, plus 4 for the end node.
        size_t rest;  // bytes left after the match, end node included
    } cases[] = {
        {"file on the partition", DevicePath(part).file(u"\\EFI\\a.efi"), &EFI_BLOCK_IO_PROTOCOL_GUID, EFI_SUCCESS,
         part_h, 26 + 4},
        {"the partition itself", part, &EFI_BLOCK_IO_PROTOCOL_GUID, EFI_SUCCESS, part_h, 4},
        {"another partition of the disk", DevicePath(disk).hard_drive(2, 10240, 8192, kPart),
         &EFI_BLOCK_IO_PROTOCOL_GUID, EFI_SUCCESS, disk_h, 42 + 4},
        {"file system on the partition", DevicePath(part).file(u"x"), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
         EFI_SUCCESS, part_h, 8 + 4},
        {"file system only at the controller", DevicePath(disk).hard_drive(2, 10240, 8192, kPart),
         &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, EFI_SUCCESS, other_h, 10 + 42 + 4},
        {"a different device", DevicePath().acpi().pci(3, 0), &EFI_BLOCK_IO_PROTOCOL_GUID, EFI_NOT_FOUND, nullptr, 0},
        {"a node that differs in its payload", DevicePath().acpi().pci(2, 1).sata(0), &EFI_BLOCK_IO_PROTOCOL_GUID,
         EFI_NOT_FOUND, nullptr, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The call updates this pointer, so it starts again from the query's first node in each
        // case.
        const EFI_DEVICE_PATH_PROTOCOL* p = c.query.get();
        EFI_HANDLE h = nullptr;
        EXPECT_EQ(boot_services()->LocateDevicePath(c.protocol, &p, &h), c.status);
        if (c.status != EFI_SUCCESS) {
            // A failed lookup must leave the caller's pointer where it was.
            EXPECT_EQ(p, c.query.get());
            continue;
        }
        EXPECT_EQ(h, c.handle);
        // Turns the pointer into an offset within the query. An exact match leaves only the end
        // node, so the offset is then size - 4.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(p) - c.query.bytes().data(), ptrdiff_t(c.query.size() - c.rest));
    }
}

// The registered path begins with a PCI node, the same type and subtype as the bad one, so the
// length field is what must rule out a match.
TEST_F(Protocols, MalformedDevicePathsMatchNothing) {
    static int io;
    EFI_HANDLE h = fw().protocols().add_device_path(nullptr, DevicePath().pci(1, 0));
    fw().protocols().add(h, EFI_BLOCK_IO_PROTOCOL_GUID, &io);
    // The length of 2 is less than the node's own header, and no end node follows. A walk that
    // trusted it would step into the middle of the header and could run off the array.
    uint8_t bad[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, 0, 1};  // node length below 4
    const EFI_DEVICE_PATH_PROTOCOL* p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bad);
    EFI_HANDLE out = nullptr;
    EXPECT_EQ(boot_services()->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &p, &out), EFI_NOT_FOUND);
}

// Follows an initrd handle through its life: installed with a device path and LoadFile2, found by
// path, then removed. The argument list is GUID and interface pairs closed by a null.
TEST_F(Protocols, InstallMultipleRefusesASecondHandleWithTheSameDevicePath) {
    static EFI_LOAD_FILE2_PROTOCOL lf2{};
    DevicePath initrd = DevicePath().vendor_media(OVLAN_EFI_INITRD_MEDIA_GUID);
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(boot_services()->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, initrd.get(),
                                                                 &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2, nullptr),
              EFI_SUCCESS);
    EFI_HANDLE second = nullptr;
    // The path is already registered, so the call fails and creates no handle.
    EXPECT_EQ(boot_services()->InstallMultipleProtocolInterfaces(&second, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                 initrd.get(), nullptr),
              EFI_ALREADY_STARTED);
    EXPECT_EQ(second, nullptr);

    const EFI_DEVICE_PATH_PROTOCOL* p = initrd.get();
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &p, &found), EFI_SUCCESS);
    EXPECT_EQ(found, h);
    // Uninstalling is all or nothing.
    EXPECT_EQ(boot_services()->UninstallMultipleProtocolInterfaces(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, initrd.get(),
                                                                   &EFI_LOAD_FILE2_PROTOCOL_GUID, &initrd, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_NE(fw().protocols().find(h, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
    EXPECT_EQ(boot_services()->UninstallMultipleProtocolInterfaces(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, initrd.get(),
                                                                   &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2, nullptr),
              EFI_SUCCESS);
    EXPECT_FALSE(fw().protocols().valid(h));  // the last protocol took the handle with it
    void* interface = nullptr;
    // The handle itself is gone, so the lookup reports a bad parameter and not a missing protocol.
    EXPECT_EQ(boot_services()->HandleProtocol(h, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface), EFI_INVALID_PARAMETER);
}

// Covers the lookup calls, then replacement and removal, with one protocol on two handles.
TEST_F(Protocols, LookupsAndTheBuffersTheyAllocate) {
    static int a, b;
    constexpr EFI_GUID kProto = efi_guid("aaaaaaaa-0000-0000-0000-000000000001");
    EFI_HANDLE h1 = nullptr, h2 = nullptr;
    ASSERT_EQ(boot_services()->InstallProtocolInterface(&h1, &kProto, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
    ASSERT_EQ(boot_services()->InstallProtocolInterface(&h2, &kProto, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
    // A handle holds at most one interface per protocol, even when the second pointer differs.
    EXPECT_EQ(boot_services()->InstallProtocolInterface(&h1, &kProto, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
    void* found = nullptr;
    ASSERT_EQ(boot_services()->LocateProtocol(&kProto, nullptr, &found), EFI_SUCCESS);
    // With two instances present, the one installed first is returned.
    EXPECT_EQ(found, &a);

    UINTN size = 0;
    // This call counts in bytes, so two handles need 16 on a 64-bit build, whereas
    // LocateHandleBuffer below counts handles.
    EXPECT_EQ(boot_services()->LocateHandle(ByProtocol, &kProto, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
    UINTN n = 0;
    EFI_HANDLE* handles = nullptr;
    ASSERT_EQ(boot_services()->LocateHandleBuffer(ByProtocol, &kProto, nullptr, &n, &handles), EFI_SUCCESS);
    ASSERT_EQ(n, 2u);
    // Handles come back in the order they were installed.
    EXPECT_EQ(handles[0], h1);
    EXPECT_EQ(handles[1], h2);
    EXPECT_NE(fw().memory().find(handles), nullptr);  // the caller owns the buffer
    boot_services()->FreePool(handles);

    EFI_GUID** guids = nullptr;
    ASSERT_EQ(boot_services()->ProtocolsPerHandle(h1, &guids, &n), EFI_SUCCESS);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(*guids[0], kProto);
    // Only the array is freed; the GUIDs its entries point to are not the caller's to release.
    boot_services()->FreePool(guids);

    // Swaps b for a on the second handle. Removal matches on the interface pointer, so the old &b
    // is no longer found and &a is.
    ASSERT_EQ(boot_services()->ReinstallProtocolInterface(h2, &kProto, &b, &a), EFI_SUCCESS);
    ASSERT_EQ(boot_services()->HandleProtocol(h2, &kProto, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &a);
    EXPECT_EQ(boot_services()->UninstallProtocolInterface(h2, &kProto, &b), EFI_NOT_FOUND);
    EXPECT_EQ(boot_services()->UninstallProtocolInterface(h2, &kProto, &a), EFI_SUCCESS);
    constexpr EFI_GUID kMissing = efi_guid("aaaaaaaa-0000-0000-0000-000000000002");
    EXPECT_EQ(boot_services()->LocateProtocol(&kMissing, nullptr, &found), EFI_NOT_FOUND);
    EXPECT_EQ(boot_services()->LocateHandleBuffer(ByProtocol, &kMissing, nullptr, &n, &handles), EFI_NOT_FOUND);
}

// The image handle acts as the driver and the device as its own controller. The by-driver open has
// to be closed with the same agent and controller.
TEST_F(Protocols, OpenProtocolByDriverIsExclusiveUntilClosed) {
    static int io;
    EFI_HANDLE dev = fw().protocols().add(nullptr, EFI_BLOCK_IO_PROTOCOL_GUID, &io);
    void* p = nullptr;
    EFI_HANDLE agent = image_handle();
    ASSERT_EQ(boot_services()->OpenProtocol(dev, &EFI_BLOCK_IO_PROTOCOL_GUID, &p, agent, dev,
                                            EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    // Repeating the open with the same agent and controller reports that it is already started,
    // not that access is denied.
    EXPECT_EQ(boot_services()->OpenProtocol(dev, &EFI_BLOCK_IO_PROTOCOL_GUID, &p, agent, dev,
                                            EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_ALREADY_STARTED);
    // The interface cannot be removed while a driver holds it open.
    EXPECT_EQ(boot_services()->UninstallProtocolInterface(dev, &EFI_BLOCK_IO_PROTOCOL_GUID, &io), EFI_ACCESS_DENIED);
    // A mere presence test needs no output pointer and is not blocked by the driver's open.
    EXPECT_EQ(boot_services()->OpenProtocol(dev, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, agent, dev,
                                            EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
              EFI_SUCCESS);
    EXPECT_EQ(boot_services()->CloseProtocol(dev, &EFI_BLOCK_IO_PROTOCOL_GUID, agent, dev), EFI_SUCCESS);
    // One close leaves nothing open for this agent and controller, so a second finds no match.
    EXPECT_EQ(boot_services()->CloseProtocol(dev, &EFI_BLOCK_IO_PROTOCOL_GUID, agent, dev), EFI_NOT_FOUND);
    // The last argument requests a recursive connect; the fake logs the call in connects, where
    // the flag can be checked.
    EXPECT_EQ(boot_services()->ConnectController(dev, nullptr, nullptr, 1), EFI_SUCCESS);
    ASSERT_EQ(fw().protocols().connects.size(), 1u);
    EXPECT_TRUE(fw().protocols().connects[0].recursive);
}

// One call does three jobs, chosen by its arguments: a new GUID appends, a known GUID replaces the
// pointer in place, and a null table removes the entry.
TEST_F(Protocols, ConfigurationTablesAddReplaceAndRemove) {
    static int t1, t2;
    constexpr EFI_GUID kTable = efi_guid("bbbbbbbb-0000-0000-0000-000000000001");
    size_t before = system_table()->NumberOfTableEntries;
    // The header's checksum covers the entry count, so adding a table has to change it.
    UINT32 crc = system_table()->Hdr.CRC32;
    ASSERT_EQ(boot_services()->InstallConfigurationTable(&kTable, &t1), EFI_SUCCESS);
    EXPECT_EQ(system_table()->NumberOfTableEntries, before + 1);
    EXPECT_NE(system_table()->Hdr.CRC32, crc);
    // Appended entries go last, so the old count is the index of the new one.
    EFI_CONFIGURATION_TABLE* last = &system_table()->ConfigurationTable[before];
    EXPECT_EQ(last->VendorGuid, kTable);
    EXPECT_EQ(last->VendorTable, &t1);
    ASSERT_EQ(boot_services()->InstallConfigurationTable(&kTable, &t2), EFI_SUCCESS);
    EXPECT_EQ(system_table()->NumberOfTableEntries, before + 1);
    EXPECT_EQ(fw().configuration_table(kTable), &t2);
    ASSERT_EQ(boot_services()->InstallConfigurationTable(&kTable, nullptr), EFI_SUCCESS);
    EXPECT_EQ(system_table()->NumberOfTableEntries, before);
    // The entry is already gone, so there is nothing left to remove.
    EXPECT_EQ(boot_services()->InstallConfigurationTable(&kTable, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(boot_services()->InstallConfigurationTable(nullptr, &t1), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace fake_firmware
