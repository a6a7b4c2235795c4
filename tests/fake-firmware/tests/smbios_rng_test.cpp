// SMBIOS tables and entry points, and the RNG protocol.

#include <gtest/gtest.h>

#include <string.h>

#include "efi/guids.h"
#include "fake_firmware/fixture.h"
#include "fake_firmware/rng.h"
#include "fake_firmware/smbios.h"

namespace fake_firmware {
namespace {

// Checks the SMBIOS data and random bytes that the fake firmware hands out. The SMBIOS tests
// publish a built table and read it back through the configuration table entries and, in the first
// test, the protocol. This helper adds bytes modulo 256, and a structure with a right checksum
// byte adds up to 0. The RNG test keeps one protocol instance throughout, so its place in the byte
// pattern and its call count carry over, and the order of its calls matters.
uint8_t sum(const void* p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = static_cast<uint8_t>(s + static_cast<const uint8_t*>(p)[i]);
    return s;
}

class SmbiosTest : public FakeFirmwareTest {};

TEST_F(SmbiosTest, BothEntryPointsAndTheProtocolShowTheSameStructures) {
    auto table = SmbiosBuilder()
                     .system_information("ACME", "Roadrunner 3", "RR3-SKU", "Roadrunner")
                     .baseboard("ACME", "RR-Board")
                     .oem_strings({"io.korvane.stub.kernel-cmdline-extra=quiet", "other=1"})
                     .build();
    fw().module<Smbios>().publish(table);
    auto* e3 = static_cast<SMBIOS_TABLE_3_0_ENTRY_POINT*>(fw().configuration_table(SMBIOS3_TABLE_GUID));
    auto* e2 = static_cast<SMBIOS_TABLE_ENTRY_POINT*>(fw().configuration_table(SMBIOS_TABLE_GUID));
    ASSERT_NE(e3, nullptr);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(memcmp(e3->AnchorString, "_SM3_", 5), 0);
    EXPECT_EQ(e3->EntryPointLength, 0x18);
    EXPECT_EQ(sum(e3, e3->EntryPointLength), 0);
    EXPECT_EQ(memcmp(e2->AnchorString, "_SM_", 4), 0);
    EXPECT_EQ(e2->EntryPointLength, 0x1F);
    EXPECT_EQ(sum(e2, e2->EntryPointLength), 0);
    // The older entry point has a second checksum over its last 15 bytes, 0x10 up to 0x1F, so this
    // part must add up to 0 by itself too.
    EXPECT_EQ(sum(reinterpret_cast<uint8_t*>(e2) + 0x10, 0x0F), 0);
    // Three structures were built, and the fourth is the end-of-table record, type 127, which the
    // walk below also meets.
    EXPECT_EQ(e2->NumberOfSmbiosStructures, 4);
    const uint8_t* t = reinterpret_cast<const uint8_t*>(e3->TableAddress);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t), e2->TableAddress);
    EXPECT_EQ(memcmp(t, table.data(), table.size()), 0);
    EXPECT_EQ(t[0], 1);
    // This byte is the length of the formatted part. The strings start right after it, hence the
    // read at 0x1B below.
    EXPECT_EQ(t[1], 0x1B);
    EXPECT_STREQ(reinterpret_cast<const char*>(t + 0x1B), "ACME");

    EFI_SMBIOS_PROTOCOL* proto = nullptr;
    ASSERT_EQ(boot_services()->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&proto)),
              EFI_SUCCESS);
    // The reserved handle makes GetNext search from the first record.
    EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TYPE type = SMBIOS_TYPE_OEM_STRINGS;
    EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    ASSERT_EQ(proto->GetNext(proto, &h, &type, &record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(record->Type, SMBIOS_TYPE_OEM_STRINGS);
    EXPECT_EQ(h, 2);
    // Four header bytes and one count byte come before the strings.
    EXPECT_STREQ(reinterpret_cast<const char*>(record) + 5, "io.korvane.stub.kernel-cmdline-extra=quiet");
    EXPECT_EQ(proto->GetNext(proto, &h, &type, &record, nullptr), EFI_NOT_FOUND);
    // The failed search resets the handle, so the untyped walk below starts at the first record
    // again.
    EXPECT_EQ(h, SMBIOS_HANDLE_PI_RESERVED);
    std::vector<UINT8> all;
    while (proto->GetNext(proto, &h, nullptr, &record, nullptr) == EFI_SUCCESS)
        all.push_back(record->Type);
    EXPECT_EQ(all, (std::vector<UINT8>{1, 2, 11, 127}));
}

TEST_F(SmbiosTest, OnlyTheRequestedEntryPointIsPublished) {
    fw().module<Smbios>().publish(SmbiosBuilder().oem_strings({"a=b"}).build(), SmbiosPublish{false, true, 2, 7});
    EXPECT_EQ(fw().configuration_table(SMBIOS3_TABLE_GUID), nullptr);
    auto* e2 = static_cast<SMBIOS_TABLE_ENTRY_POINT*>(fw().configuration_table(SMBIOS_TABLE_GUID));
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e2->MajorVersion, 2);
    EXPECT_EQ(e2->MinorVersion, 7);
}

class RngTest : public FakeFirmwareTest {};

TEST_F(RngTest, DeterministicBytesForTheDefaultAndRawAlgorithms) {
    auto& rng = fw().module<Rng>();
    EFI_RNG_PROTOCOL* p = rng.install();
    // The pattern repeats and its position lasts across calls: five bytes give 1, 2, 3, 1, 2, so
    // the next call begins with 3.
    rng.set_bytes({1, 2, 3});
    uint8_t out[5] = {};
    ASSERT_EQ(p->GetRNG(p, nullptr, 5, out), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{1, 2, 3, 1, 2}));
    ASSERT_EQ(p->GetRNG(p, &EFI_RNG_ALGORITHM_RAW, 2, out), EFI_SUCCESS);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(p->GetRNG(p, &EFI_RNG_ALGORITHM_X9_31_AES_GUID, 2, out), EFI_UNSUPPORTED);
    EXPECT_EQ(p->GetRNG(p, nullptr, 0, out), EFI_INVALID_PARAMETER);
    // Four calls were made but three are recorded here, while the counter behind fail() below
    // counts them all.
    ASSERT_EQ(rng.requests().size(), 3u);
    EXPECT_TRUE(rng.requests()[0].default_algorithm);
    EXPECT_EQ(rng.requests()[0].algorithm, EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID);
    EXPECT_EQ(rng.requests()[1].algorithm, EFI_RNG_ALGORITHM_RAW);

    rng.set_algorithms({EFI_RNG_ALGORITHM_SP800_90_HMAC_256_GUID});
    EXPECT_EQ(p->GetRNG(p, &EFI_RNG_ALGORITHM_RAW, 2, out), EFI_UNSUPPORTED);  // raw refused, as some firmware does
    UINTN size = 0;
    EXPECT_EQ(p->GetInfo(p, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof(EFI_GUID));
    // Four GetRNG calls above, the refused raw one, then this sixth. Another call added earlier
    // would shift the number.
    fw().calls().fail("Rng.GetRNG", 6, EFI_DEVICE_ERROR);
    EXPECT_EQ(p->GetRNG(p, nullptr, 1, out), EFI_DEVICE_ERROR);
}

}  // namespace
}  // namespace fake_firmware
