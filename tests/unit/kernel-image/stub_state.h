#pragma once
// A fresh image for every host test: every global of the EFI stub and the
// decompressor back at its load-time value.
#include <fake_firmware/fixture.h>

#include "firmware.h"

void stub_state_reset();

// A fake firmware with the stub's globals reset and its system table in use.
class StubFirmwareTest : public fake_firmware::FakeFirmwareTest {
protected:
    void SetUp() override
    {
        FakeFirmwareTest::SetUp();
        stub_state_reset();
        efi_system_table = system_table();
    }
    void TearDown() override
    {
        stub_state_reset();
        FakeFirmwareTest::TearDown();
    }
};
