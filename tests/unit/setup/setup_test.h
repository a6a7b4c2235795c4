#pragma once
// The fixture of the setup program's host tests: a fresh fake machine and
// fresh program variables for each test.
#include <gtest/gtest.h>

#include "fake_machine.h"

class SetupTest : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    fake::State& m() { return fake::state(); }
};
