// Variable access and the loader-interface variables: exact bytes and attributes, the
// conditions of each, what an earlier boot manager set, and the partition UUID text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "boot/efivars.h"
#include "boot/export-vars.h"
#include "efi/guids.h"
#include "fake_firmware/device_path.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::DevicePath;

// The GUID is written in lower case here and its expected text in upper case below, so a
// conversion that prints lower-case hex digits fails each comparison with PART_TEXT.
constexpr EFI_GUID PART_GUID = efi_guid("01234567-89ab-cdef-0123-456789abcdef");
constexpr char16_t PART_TEXT[] = u"01234567-89AB-CDEF-0123-456789ABCDEF";

// Spells out UTF-16 text byte by byte, low byte first, with a two-byte NUL at the end, so an
// expectation pins the stored size as well as the characters. For example, u"ab" becomes 61 00 62
// 00 00 00.
std::vector<uint8_t> ucs2z(const std::u16string& s)
{
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.insert(out.end(), {0, 0});
    return out;
}

// Adds look-up by name under the loader-interface vendor GUID, and device handles made from a
// path. Variables live in the fixture's fake firmware, so what one call writes stays visible to
// later calls of the same test.
class Variables : public StubTest {
protected:
    // Returns a copy, or no value when the variable does not exist. A copy taken before another
    // write keeps the old bytes, so look the variable up again after each change.
    std::optional<fake_firmware::Variable> loader_var(std::u16string_view name)
    {
        return fw().variables().get(name, LOADER_INTERFACE_VENDOR_GUID);
    }
    // A device handle whose device path is `path`, as the stub's loaded image names it.
    EFI_HANDLE device(const DevicePath& path) { return fw().protocols().add_device_path(nullptr, path); }
};

TEST_F(Variables, GetRaw)
{
    fw().variables().set(u"Blob", LOADER_INTERFACE_VENDOR_GUID, 7, {1, 2, 3});
    // On success the callee hands over a pool buffer through `data`, and the caller has to release
    // it with FreePool, as the test does after comparing the bytes.
    char* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(efivar_get_raw(&LOADER_INTERFACE_VENDOR_GUID, u"Blob", &data, &size), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), (std::vector<uint8_t>{1, 2, 3}));
    BS->FreePool(data);
    // Neither result wanted: the buffer is freed again (the fixture checks).
    EXPECT_EQ(efivar_get_raw(&LOADER_INTERFACE_VENDOR_GUID, u"Blob", nullptr, nullptr), EFI_SUCCESS);

    // Marker values: the pointer is only compared, not followed. If a failing call wrote either
    // result, even with null or 0, the checks below would notice.
    data = reinterpret_cast<char*>(1);
    size = 77;
    EXPECT_EQ(efivar_get_raw(&LOADER_INTERFACE_VENDOR_GUID, u"Missing", &data, &size), EFI_NOT_FOUND);
    EXPECT_EQ(data, reinterpret_cast<char*>(1));
    EXPECT_EQ(size, 77u);

    // The second read fails: its status, results untouched, the buffer freed.
    fw().calls().fail("GetVariable", fw().calls().count("GetVariable") + 2, EFI_DEVICE_ERROR);
    // The fake numbers calls from its own start, so the count so far plus 2 lets this call's first
    // GetVariable through and hits its second. Adding or removing reads earlier in the test
    // therefore needs no change here.
    EXPECT_EQ(efivar_get_raw(&LOADER_INTERFACE_VENDOR_GUID, u"Blob", &data, &size), EFI_DEVICE_ERROR);
    EXPECT_EQ(data, reinterpret_cast<char*>(1));
}

TEST_F(Variables, SetTextAndNumbers)
{
    ASSERT_EQ(efivar_set_str16(&LOADER_INTERFACE_VENDOR_GUID, u"Text", u"ab"), EFI_SUCCESS);
    auto v = loader_var(u"Text");
    ASSERT_TRUE(v);
    // An exact comparison, so the non-volatile bit must be absent: these variables describe one
    // boot and do not outlive a reset.
    EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    // The terminating NUL is part of the stored value: two characters give six bytes.
    EXPECT_EQ(v->data, ucs2z(u"ab"));
    // No value writes 0 bytes: the variable is gone.
    EXPECT_EQ(efivar_set_str16(&LOADER_INTERFACE_VENDOR_GUID, u"Text", nullptr), EFI_SUCCESS);
    EXPECT_FALSE(loader_var(u"Text"));

    // The largest value has 20 digits, the longest text a 64-bit number can produce, so it needs
    // the most room in the conversion buffer. Writing 12 afterwards shows that the shorter text
    // replaces the whole value and leaves no old digits behind.
    efivar_set_uint64_str16(&LOADER_INTERFACE_VENDOR_GUID, u"Number", UINT64_MAX);
    EXPECT_EQ(loader_var(u"Number")->data, ucs2z(u"18446744073709551615"));
    efivar_set_uint64_str16(&LOADER_INTERFACE_VENDOR_GUID, u"Number", 12);
    EXPECT_EQ(loader_var(u"Number")->data, ucs2z(u"12"));
    // 6 is 2 | 4, the boot-service and runtime access bits compared by name above.
    EXPECT_EQ(loader_var(u"Number")->attributes, 6u);

    // A refused write is ignored.
    fw().calls().fail("SetVariable", fw().calls().count("SetVariable") + 1, EFI_WRITE_PROTECTED);
    efivar_set_uint64_str16(&LOADER_INTERFACE_VENDOR_GUID, u"Number", 13);
    // The old 12 rather than 13 shows that the write was refused and that the call carried on
    // without harm to the stored value.
    EXPECT_EQ(loader_var(u"Number")->data, ucs2z(u"12"));
}

TEST_F(Variables, PartitionUuid)
{
    auto text = [](char16_t* t) {
        std::string s = t ? utf8(t) : "<none>";
        if (t)
            BS->FreePool(t);
        return s;
    };
    DevicePath bad_hd = DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, PART_GUID);
    // A hard-drive node too short to hold the signature type.
    bad_hd.get()[0].Length[0] = 4;
    DevicePath truncated = DevicePath().pci(1, 0);
    // A PCI node is 6 bytes long, so clearing the low length byte makes the length 0. A walk that
    // steps by the length alone would stay on this node for ever.
    truncated.get()->Length[0] = 0;  // no way to the next node
    // `path` without a value stands for a handle that exists but carries no device path, which
    // differs from the null handle tried after the loop.
    struct Case {
        const char* what;
        std::optional<DevicePath> path;
        std::string want;
    } cases[] = {
        {"GPT partition", DevicePath().pci(1, 0).sata(0).hard_drive(2, 2048, 4096, PART_GUID), utf8(PART_TEXT)},
        {"after an end-of-instance node",
         DevicePath().pci(1, 0).node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, nullptr, 0)
             .hard_drive(2, 2048, 4096, PART_GUID),
         utf8(PART_TEXT)},
        {"MBR partition", DevicePath().pci(1, 0).hard_drive_mbr(1, 63, 4096, 0x12345678), "<none>"},
        {"no hard-drive node", DevicePath().pci(1, 0).sata(0), "<none>"},
        {"a node of length 0 ends the walk", truncated, "<none>"},
        {"no device path", std::nullopt, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture pointer serves as a dummy block I/O interface: the handle needs some
        // protocol to exist, and the case is about the device path it lacks.
        EFI_HANDLE h = c.path ? device(*c.path) : fw().protocols().add(nullptr, EFI_BLOCK_IO_PROTOCOL_GUID, this);
        EXPECT_EQ(text(disk_partition_uuid(h)), c.want);
    }
    EXPECT_EQ(text(disk_partition_uuid(nullptr)), "<none>");
}

TEST_F(Variables, CommonAndStubVariables)
{
    fw().set_vendor(u"Vendor V");
    // Both revisions hold the major number in the upper 16 bits and the minor in the lower 16. The
    // expected texts print the minor with two digits: 1 * 65536 + 2 becomes "1.02", and 2 * 65536
    // + 70 becomes "2.70".
    fw().set_firmware_revision(1 * 65536 + 2);
    fw().set_system_table_revision(2 * 65536 + 70);
    auto* li = fw().loaded_image();
    li->DeviceHandle = device(DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, PART_GUID));
    // `file` owns the nodes that li->FilePath points into, so it must stay alive until the last
    // export call of this test.
    DevicePath file = DevicePath().file(u"\\EFI\\Linux\\uki.efi");
    li->FilePath = file.get();

    export_common_variables(li);
    export_stub_variables(li, 0);

    // Compares raw bytes rather than text because StubFeatures is a number: eight bytes, low byte
    // first, here 0x7FF, so bits 0 to 10 are set. StubProfile is text even for profile 0: the
    // character '0' and a NUL, four bytes.
    const struct {
        const char16_t* name;
        std::vector<uint8_t> data;
    } want[] = {
        {u"LoaderDevicePartUUID", ucs2z(PART_TEXT)},
        {u"LoaderImageIdentifier", ucs2z(u"\\EFI\\Linux\\uki.efi")},
        {u"LoaderFirmwareInfo", ucs2z(u"Vendor V 1.02")},
        {u"LoaderFirmwareType", ucs2z(u"UEFI 2.70")},
        {u"StubInfo", ucs2z(u"korvane-stub " KORVANE_STUB_VERSION)},
        {u"StubFeatures", {0xFF, 0x07, 0, 0, 0, 0, 0, 0}},
        {u"StubProfile", {'0', 0, 0, 0}},
        {u"StubDevicePartUUID", ucs2z(PART_TEXT)},
        {u"StubImageIdentifier", ucs2z(u"\\EFI\\Linux\\uki.efi")},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(utf8(w.name));
        auto v = loader_var(w.name);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->data, w.data);
        EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    }
    // Equal counts mean the two exports wrote nothing beyond the table. A newly exported variable
    // therefore needs a row here.
    EXPECT_EQ(fw().variables().all().size(), std::size(want));

    // The largest profile number must print as unsigned decimal; a signed conversion would give
    // "-1". The call also shows that a second export replaces StubProfile.
    export_stub_variables(li, UINT32_MAX);
    EXPECT_EQ(loader_var(u"StubProfile")->data, ucs2z(u"4294967295"));
}

TEST_F(Variables, WhatABootManagerSetStaysAndTheStubsOwnAreStillWritten)
{
    // The presets include two Stub names on purpose: the test then sees both rules at once, a
    // Loader value that is kept and a Stub value that is replaced.
    for (const char16_t* name : {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo",
                                 u"LoaderFirmwareType", u"StubDevicePartUUID", u"StubImageIdentifier"})
        fw().variables().set_text(name, LOADER_INTERFACE_VENDOR_GUID, EFI_VARIABLE_ACCESS_VOLATILE, u"earlier");
    auto* li = fw().loaded_image();
    li->DeviceHandle = device(DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, PART_GUID));
    DevicePath file = DevicePath().file(u"\\uki.efi");
    li->FilePath = file.get();

    export_common_variables(li);
    export_stub_variables(li, 3);

    // These four describe how the machine reached the first loader, so an existing value wins over
    // what the stub would write from the same loaded image.
    for (const char16_t* name :
         {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo", u"LoaderFirmwareType"}) {
        EXPECT_EQ(fw().variables().get_text(name, LOADER_INTERFACE_VENDOR_GUID), u"earlier") << utf8(name);
    }
    // The Stub names were preset to "earlier" too, and now hold the values of this image: they are
    // written without regard to what was there.
    EXPECT_EQ(fw().variables().get_text(u"StubDevicePartUUID", LOADER_INTERFACE_VENDOR_GUID), PART_TEXT);
    EXPECT_EQ(fw().variables().get_text(u"StubImageIdentifier", LOADER_INTERFACE_VENDOR_GUID), u"\\uki.efi");
    EXPECT_EQ(fw().variables().get_text(u"StubProfile", LOADER_INTERFACE_VENDOR_GUID), u"3");
}

TEST_F(Variables, WithoutDeviceOrFilePathThoseVariablesAreLeftOut)
{
    auto* li = fw().loaded_image();
    // The device does have a path with a hard-drive node, but an MBR signature is no partition
    // GUID, so neither PartUUID variable can be formed.
    li->DeviceHandle = device(DevicePath().pci(1, 0).hard_drive_mbr(1, 63, 4096, 0x1234));
    li->FilePath = nullptr;
    export_common_variables(li);
    export_stub_variables(li, 0);
    for (const char16_t* name :
         {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"StubDevicePartUUID", u"StubImageIdentifier"})
        EXPECT_FALSE(loader_var(name)) << utf8(name);
    // The variables that need neither the device nor the file path still appear, so a missing path
    // does not end the export early.
    EXPECT_TRUE(loader_var(u"LoaderFirmwareInfo"));
    EXPECT_TRUE(loader_var(u"StubInfo"));
}

TEST_F(Variables, PcrVariablesOnlyForFlagsAtOne)
{
    // Only a flag of exactly 1 produces its variable; both 0 and -1 leave it out. The last row
    // mixes the three values to show that each flag is judged by itself.
    struct Case {
        int sections, parameters, sysext, confext;
        std::vector<std::pair<std::u16string, std::u16string>> want;
    } cases[] = {
        {-1, -1, -1, -1, {}},
        {0, 0, 0, 0, {}},
        {1, 1, 1, 1,
         {{u"StubPcrKernelImage", u"11"},
          {u"StubPcrKernelParameters", u"12"},
          {u"StubPcrInitRDSysExts", u"13"},
          {u"StubPcrInitRDConfExts", u"12"}}},
        {1, 0, -1, 1, {{u"StubPcrKernelImage", u"11"}, {u"StubPcrInitRDConfExts", u"12"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sections << c.parameters << c.sysext << c.confext);
        // The rows share one test body, so the fake is rebuilt for each: variables left by the
        // previous row would otherwise be counted in this one. TearDown comes first because the
        // framework has already run SetUp, and its final TearDown matches the last SetUp here.
        TearDown();
        SetUp();
        export_pcr_variables(c.sections, c.parameters, c.sysext, c.confext);
        std::vector<std::pair<std::u16string, std::u16string>> got;
        for (const auto& v : fw().variables().all()) {
            EXPECT_EQ(v.vendor, LOADER_INTERFACE_VENDOR_GUID);
            EXPECT_EQ(v.attributes, 6u);
            got.push_back({v.name, *fw().variables().get_text(v.name, v.vendor)});
        }
        // Vectors compare in order, so names, values and the order in which the fake lists them
        // must all match the row.
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
