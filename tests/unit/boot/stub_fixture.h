#pragma once
// The stub's code against the fake firmware: a fresh fake per test, installed as the
// stub's firmware tables, with the log count reset, the SMBIOS strings of the hardware
// IDs looked up afresh and a plain processor (no hypervisor).

#include <string>
#include <vector>

#include "boot/efi-globals.h"
#include "boot/hwids.h"
#include "boot/log.h"
#include "fake_cpu.h"
#include "fake_firmware/fixture.h"

class StubTest : public fake_firmware::FakeFirmwareTest {
protected:
    void SetUp() override
    {
        FakeFirmwareTest::SetUp();
        ST = system_table();
        BS = boot_services();
        RT = runtime_services();
        log_error_count = 0;
        fake_cpu::reset();
        chid_smbios_cache_reset();
    }
    void TearDown() override
    {
        FakeFirmwareTest::TearDown();
        ST = nullptr;
        BS = nullptr;
        RT = nullptr;
    }

    std::string console() { return fw().con_out().text(); }
};

// The stub halts by stalling 60 s for ever. Inside a death test, this makes that stall
// print what the console showed to stderr, then "\n@attribute=0x<attribute in force>",
// and end the process with HALT_EXIT_CODE, so EXPECT_EXIT can check the halt and its
// message.
inline constexpr int HALT_EXIT_CODE = 77;
void exit_on_halt();

// UTF-8 of UCS-2 text, for messages and comparisons.
std::string utf8(const std::u16string& s);
