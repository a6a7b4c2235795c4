// UEFI variables: size semantics, attributes, delete and append, enumeration, and what
// stays visible after ExitBootServices.

#include <gtest/gtest.h>

#include "efi/guids.h"
#include "fake_firmware/fixture.h"

namespace fake_firmware {
namespace {

// Checks the variable services by their status codes, returned sizes and stored bytes. Tests put
// variables in either straight through the fake's store or through SetVariable, and read them back
// from either side. Name and vendor GUID together identify a variable, and sizes are in bytes and
// passed in and out, so they are set again before a call that needs the full capacity. The last
// test leaves boot services, after which a variable without runtime access is no longer found.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class Variables : public FakeFirmwareTest {};

TEST_F(Variables, GetVariableReportsTheSizeWhenTheBufferIsTooSmall) {
    // The last argument makes the variable read-only, which the SetVariable call at the end of
    // this test runs into.
    fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, kBsRt, {1}, true);
    fw().variables().set_text(u"LoaderFeatures", LOADER_INTERFACE_VENDOR_GUID, kBsRt, u"abc");
    UINT32 attrs = 0;
    UINTN size = 0;
    EXPECT_EQ(runtime_services()->GetVariable(u"LoaderFeatures", &LOADER_INTERFACE_VENDOR_GUID, &attrs, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    // Three characters and the stored NUL, two bytes each.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(attrs, 0u);  // untouched on failure
    char16_t buf[8] = {};
    // One byte short must fail just like no buffer at all.
    size = 7;
    EXPECT_EQ(runtime_services()->GetVariable(u"LoaderFeatures", &LOADER_INTERFACE_VENDOR_GUID, &attrs, &size, buf),
              EFI_BUFFER_TOO_SMALL);
    size = sizeof(buf);
    ASSERT_EQ(runtime_services()->GetVariable(u"LoaderFeatures", &LOADER_INTERFACE_VENDOR_GUID, &attrs, &size, buf),
              EFI_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(attrs, kBsRt);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // A null buffer is accepted only while the size is too small, as in the first call. Once the
    // size would do, it is an error.
    size = 100;
    EXPECT_EQ(runtime_services()->GetVariable(u"LoaderFeatures", &LOADER_INTERFACE_VENDOR_GUID, nullptr, &size, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(runtime_services()->GetVariable(u"LoaderFeatures", &EFI_GLOBAL_VARIABLE, nullptr, &size, buf),
              EFI_NOT_FOUND);  // the vendor is part of the name
    uint8_t one = 1;
    EXPECT_EQ(runtime_services()->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, kBsRt, 1, &one),
              EFI_WRITE_PROTECTED);
}

TEST_F(Variables, SetDeletesAppendsAndChecksAttributes) {
    const EFI_GUID& v = LOADER_INTERFACE_VENDOR_GUID;
    uint8_t a[2] = {1, 2}, b[1] = {3};
    auto set = [&](UINT32 attrs, UINTN n, const void* data) {
        return runtime_services()->SetVariable(u"StubInfo", &v, attrs, n, data);
    };
    EXPECT_EQ(set(kBsRt, 0, nullptr), EFI_NOT_FOUND);                  // deleting what is not there
    // Runtime access without boot service access is not a valid combination.
    EXPECT_EQ(set(EFI_VARIABLE_RUNTIME_ACCESS, 2, a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(set(kBsRt, 2, nullptr), EFI_INVALID_PARAMETER);
    ASSERT_EQ(set(kBsRt, 2, a), EFI_SUCCESS);
    EXPECT_EQ(set(kBsRt | EFI_VARIABLE_NON_VOLATILE, 1, b), EFI_INVALID_PARAMETER);  // attributes must match
    // The append flag is not part of the stored attributes, so it does not count as a mismatch.
    ASSERT_EQ(set(kBsRt | EFI_VARIABLE_APPEND_WRITE, 1, b), EFI_SUCCESS);
    EXPECT_EQ(fw().variables().get(u"StubInfo", v)->data, (std::vector<uint8_t>{1, 2, 3}));
    // Without the append flag a size of 0 would delete the variable. With it, nothing is added and
    // the call succeeds.
    ASSERT_EQ(set(kBsRt | EFI_VARIABLE_APPEND_WRITE, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw().variables().get(u"StubInfo", v)->data.size(), 3u);
    ASSERT_EQ(set(0, 0, nullptr), EFI_SUCCESS);                         // attributes 0 delete
    EXPECT_FALSE(fw().variables().get(u"StubInfo", v));
    // A single plain byte cannot hold the authentication data this attribute calls for.
    EXPECT_EQ(set(kBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 1, b), EFI_SECURITY_VIOLATION);
}

TEST_F(Variables, GetNextVariableNameWalksInOrder) {
    fw().variables().set(u"A", EFI_GLOBAL_VARIABLE, kBsRt, {1});
    fw().variables().set(u"LongerName", LOADER_INTERFACE_VENDOR_GUID, kBsRt, {1});
    // An empty name starts the walk. After that, name and guid together are the position for the
    // next call.
    char16_t name[32] = {};
    EFI_GUID guid{};
    std::vector<std::u16string> seen;
    while (true) {
        UINTN size = sizeof(name);
        EFI_STATUS err = runtime_services()->GetNextVariableName(&size, name, &guid);
        if (err == EFI_NOT_FOUND)
            break;
        ASSERT_EQ(err, EFI_SUCCESS);
        seen.emplace_back(name);
        if (seen.size() == 1) {
            UINTN small = 4;  // room for "A" but not for the next name
            // The failed call must leave name and guid as they were, or the loop could not go on
            // from "A".
            EXPECT_EQ(runtime_services()->GetNextVariableName(&small, name, &guid), EFI_BUFFER_TOO_SMALL);
            // Ten characters and the NUL give 22 bytes.
            EXPECT_EQ(small, (std::u16string_view(u"LongerName").size() + 1) * 2);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"A", u"LongerName"}));
    // A name that is not in the store is no valid position, which differs from EFI_NOT_FOUND at
    // the end of the walk.
    char16_t unknown[] = u"Nope";
    UINTN size = sizeof(unknown);
    EXPECT_EQ(runtime_services()->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
    size = 4;  // a name without its NUL inside the given size
    EXPECT_EQ(runtime_services()->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(Variables, OnlyRuntimeVariablesRemainAfterExitBootServices) {
    fw().variables().set(u"BootOnly", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    fw().variables().set(u"Both", EFI_GLOBAL_VARIABLE, kBsRt, {1});
    UINTN size = 0, key = 0, dsize = 0;
    UINT32 version = 0;
    // The first call only learns the size. The second fills the map and gives the key, which must
    // be current for ExitBootServices to accept it.
    boot_services()->GetMemoryMap(&size, nullptr, &key, &dsize, &version);
    std::vector<uint8_t> map(size);
    boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &dsize, &version);
    ASSERT_EQ(boot_services()->ExitBootServices(image_handle(), key), EFI_SUCCESS);
    uint8_t value = 0;
    size = 1;
    EXPECT_EQ(runtime_services()->GetVariable(u"BootOnly", &EFI_GLOBAL_VARIABLE, nullptr, &size, &value), EFI_NOT_FOUND);
    size = 1;
    EXPECT_EQ(runtime_services()->GetVariable(u"Both", &EFI_GLOBAL_VARIABLE, nullptr, &size, &value), EFI_SUCCESS);
    // A variable visible to boot services only cannot be created once they have ended.
    EXPECT_EQ(runtime_services()->SetVariable(u"New", &EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &value),
              EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace fake_firmware
