#pragma once
// GoogleTest fixture: a fresh fake per test, checked in TearDown. Any leak, bad free, open
// file handle, image left loaded, boot-service call after ExitBootServices, unsupported
// service or missed injection fails the test, unless the test allowed that kind.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_firmware/firmware.h"

namespace fake_firmware {

class FakeFirmwareTest : public ::testing::Test {
protected:
    // Derived fixtures choose other options (memory layout, vendor) here.
    virtual FirmwareOptions firmware_options() const { return {}; }

    void SetUp() override { fw_ = std::make_unique<FakeFirmware>(firmware_options()); }
    void TearDown() override {
        report_findings(fw_->findings(), allowed_);
        fw_.reset();
    }

    FakeFirmware& fw() { return *fw_; }
    EFI_SYSTEM_TABLE* system_table() { return fw_->system_table(); }
    EFI_BOOT_SERVICES* boot_services() { return fw_->boot_services(); }
    EFI_RUNTIME_SERVICES* runtime_services() { return fw_->runtime_services(); }
    EFI_HANDLE image_handle() { return fw_->image_handle(); }

    // Opts this test out of one check.
    void allow(FindingKind kind) { allowed_.push_back(kind); }

private:
    std::unique_ptr<FakeFirmware> fw_;
    std::vector<FindingKind> allowed_;
};

}  // namespace fake_firmware
