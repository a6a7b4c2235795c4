#pragma once
// The decompressor's globals of the legacy path (console, paging levels,
// identity map, interrupt table, encryption state) back at their load-time
// values, for host tests that run its steps.
#include <gtest/gtest.h>

#include <bootproto/boot_params.h>

#include <string>

void legacy_state_reset();

// The bytes written to the data register of the UART at port.
std::string serial_output(uint16_t port = 0x3F8);

// A test of the legacy path's steps: the state reset before and after.
class LegacyTest : public testing::Test {
protected:
    void SetUp() override { legacy_state_reset(); }
    void TearDown() override { legacy_state_reset(); }
};

// A zeroed boot-parameter block made the active one, with a command line.
struct LegacyBlock {
    boot_params bp{};
    std::string cmdline;

    LegacyBlock();
    explicit LegacyBlock(const std::string& line);
    void set_cmdline(const std::string& line);
};
