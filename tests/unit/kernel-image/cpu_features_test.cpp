// CPU feature flags from a scripted processor.
#include <gtest/gtest.h>

#include "cpu_features.h"
#include "fake_hw.h"

namespace {

// Each test scripts CPUID, CR0 and FPU answers in the fake processor, triggers a load, then reads
// the global cpu_features. That global outlives a test, so SetUp clears it and its loaded flag
// together with the fake.
class CpuFeatures : public testing::Test {
protected:
    void SetUp() override
    {
        fake_hw::reset();
        cpu_features = {};
        cpu_features_loaded = false;
    }
    void cpuid(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx)
    {
        fake_hw::state().cpuid[{leaf, 0}] = {eax, ebx, ecx, edx};
    }
};

TEST_F(CpuFeatures, FillsTheWordsFromTheirLeaves)
{
    // The vendor string is laid out EBX, EDX, ECX, so the last two arguments look swapped against
    // the text.
    cpuid(0, 0xD, 0x756E6547, 0x6C65746E, 0x49656E69);  // "GenuineIntel"
    // Signature 0x906E9 holds family 6, model 0xE and extended model 9, which gives 0x9E.
    cpuid(1, 0x000906E9, 0, 0x40000001, 0x00000011);
    cpuid(7, 0, 0, 0x00010000, 0);
    cpuid(0x80000000, 0x80000008, 0, 0, 0);
    cpuid(0x80000001, 0, 0, 0x21, 0x2C100800);
    EXPECT_TRUE(cpu_has_feature(X86_FEATURE_RDRAND));
    EXPECT_TRUE(cpu_has_feature(X86_FEATURE_TSC));
    EXPECT_EQ(std::string(cpu_vendor, 12), "GenuineIntel");
    EXPECT_EQ(cpu_features.family, 6);
    EXPECT_EQ(cpu_features.level, 6);
    EXPECT_EQ(cpu_features.model, 0x9E);
    EXPECT_EQ(cpu_features.flags[16], 0x00010000u);
    EXPECT_EQ(cpu_features.flags[1], 0x2C100800u);
    EXPECT_EQ(cpu_features.flags[6], 0x21u);
    // Loaded once: a second question runs no CPUID.
    size_t calls = fake_hw::state().cpuid_calls.size();
    EXPECT_TRUE(cpu_has_feature(X86_FEATURE_TSC));
    EXPECT_FALSE(cpu_has_feature(17 * 32));
    EXPECT_EQ(fake_hw::state().cpuid_calls.size(), calls);
}

TEST_F(CpuFeatures, FamilyFiveIgnoresTheExtendedModel)
{
    cpuid(0, 1, 0, 0, 0);
    // Same extended model 9, but with family 5 the result stays 0xE instead of 0x9E.
    cpuid(1, 0x000905E0, 0, 0, 0);
    cpu_features_load();
    EXPECT_EQ(cpu_features.family, 5);
    EXPECT_EQ(cpu_features.model, 0xE);
}

TEST_F(CpuFeatures, HighestLeafGuards)
{
    // Highest leaf 0: words 0 and 4 keep the FPU probe's answer, leaf 7 is not read.
    cpuid(0, 0, 0, 0, 0);
    cpuid(7, 0, 0, 0xFFFF, 0);
    cpu_features_load();
    EXPECT_EQ(cpu_features.flags[0], 1u);
    EXPECT_EQ(cpu_features.flags[16], 0u);

    // Highest leaf above 0xFFFF: leaf 1 is skipped, leaf 7 still read.
    SetUp();
    cpuid(0, 0x10000, 0, 0, 0);
    // Signature 0x600 would give family 6 if leaf 1 were read, so family 0 below shows the skip.
    cpuid(1, 0x600, 0, 0, 0x10);
    cpuid(7, 0, 0, 0x8, 0);
    cpu_features_load();
    EXPECT_EQ(cpu_features.family, 0);
    EXPECT_EQ(cpu_features.flags[16], 0x8u);
    for (auto call : fake_hw::state().cpuid_calls)
        EXPECT_NE(call.first, 1u);
}

TEST_F(CpuFeatures, FpuProbe)
{
    // CR0 bits 0x8 (TS) and 0x4 (EM) must be cleared before probing. The last case has a clean
    // status word, so the control word alone must reject it.
    struct Case {
        uint64_t cr0;
        uint16_t status, control;
        bool fpu;
        bool cr0_written;
    } cases[] = {
        {0x11, 0, 0x037F, true, false},
        {0x11 | 0x8 | 0x4, 0, 0x037F, true, true},
        {0x11, 0xFFFF, 0xFFFF, false, false},
        {0x11, 0, 0x1040, false, false},
    };
    for (const auto& c : cases) {
        // Starts each case unloaded and with no recorded CR0 writes.
        SetUp();
        fake_hw::state().cr0 = c.cr0;
        fake_hw::state().fpu_status = c.status;
        fake_hw::state().fpu_control = c.control;
        cpu_features_load();
        EXPECT_EQ(cpu_features.flags[0] & 1, c.fpu ? 1u : 0u);
        EXPECT_EQ(!fake_hw::state().cr0_writes.empty(), c.cr0_written);
        EXPECT_EQ(fake_hw::state().cr0 & 0xC, 0u);
    }
}

}  // namespace
