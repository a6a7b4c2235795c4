#pragma once
// A fake firmware for one fuzz input. The RAM bank is small (the fuzz build maps the
// sanitizer's shadow where the larger default banks would go); when the input is done,
// every finding of the fake (a leak, a double free, a pool overrun, a handle left open)
// is printed and ends the process as a crash, so that the fuzzer keeps the input.
#include <memory>

#include "fake_firmware/firmware.h"
#include "fuzz_fail.h"

class FuzzFirmware {
public:
    FuzzFirmware();
    ~FuzzFirmware();
    FuzzFirmware(const FuzzFirmware&) = delete;
    FuzzFirmware& operator=(const FuzzFirmware&) = delete;

    fake_firmware::FakeFirmware& fw() { return *fw_; }

private:
    std::unique_ptr<fake_firmware::FakeFirmware> fw_;
};
