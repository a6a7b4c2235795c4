// The randomisation's random source: which processor and timer inputs feed
// it, and that each of them changes the result.
#include <gtest/gtest.h>

#include <bootproto/boot_params.h>

#include "boot_state.h"
#include "cpu_features.h"
#include "fake_hw.h"
#include "kaslr.h"
#include "port_io.h"

namespace {

constexpr uint32_t LEAF1_ECX_RDRAND = 1u << 30;
constexpr uint32_t LEAF1_EDX_TSC = 1u << 4;

class KaslrRandom : public testing::Test {
protected:
    void SetUp() override { reset(0, 0); }
    void TearDown() override
    {
        // active_boot_params points into the fixture's own bp, so it must be cleared before the
        // fixture is destroyed.
        active_boot_params = nullptr;
        port_io_table = {};
        fake_hw::reset();
    }
    // Tests call this again between runs: dropping the loaded flag makes the new CPUID answers
    // count. Leaf 0 reports 1 as the highest leaf, which puts leaf 1 with the feature bits in
    // range.
    void reset(uint32_t ecx, uint32_t edx)
    {
        fake_hw::reset();
        cpu_features = {};
        cpu_features_loaded = false;
        fake_hw::state().cpuid[{0, 0}] = {1, 0, 0, 0};
        fake_hw::state().cpuid[{1, 0}] = {0, 0, ecx, edx};
        bp = {};
        active_boot_params = &bp;
    }
    // Timer reads: status, low, high per read-back.
    void timer(std::initializer_list<uint8_t> bytes)
    {
        fake_hw::state().port_reads[0x40] = std::deque<uint8_t>(bytes);
    }
    boot_params bp{};
};

TEST_F(KaslrRandom, RdrandAndTscLeaveTheTimerAlone)
{
    reset(LEAF1_ECX_RDRAND, LEAF1_EDX_TSC);
    // Two failures, then 0x1234 on the third call; 0x9999 must stay unread.
    fake_hw::state().rdrand = {{false, 0}, {false, 0}, {true, 0x1234}, {true, 0x9999}};
    fake_hw::state().tsc = 77;
    uint64_t a = kaslr_random_long("Physical");
    EXPECT_EQ(fake_hw::state().rdrand_calls, 3u) << "the first value that comes is used";
    EXPECT_EQ(fake_hw::state().rdtsc_calls, 1u);
    EXPECT_EQ(fake_hw::state().port_read_count, 0u);
    EXPECT_TRUE(fake_hw::state().port_writes.empty());

    // Each input changes the result; the same inputs give the same result.
    reset(LEAF1_ECX_RDRAND, LEAF1_EDX_TSC);
    // This script succeeds at once, yet the result must equal a, so failed attempts leave no trace
    // in it.
    fake_hw::state().rdrand = {{true, 0x1234}};
    fake_hw::state().tsc = 77;
    EXPECT_EQ(kaslr_random_long("Virtual"), a) << "the purpose is only a label";
    reset(LEAF1_ECX_RDRAND, LEAF1_EDX_TSC);
    fake_hw::state().rdrand = {{true, 0x1235}};
    fake_hw::state().tsc = 77;
    EXPECT_NE(kaslr_random_long("Physical"), a);
    reset(LEAF1_ECX_RDRAND, LEAF1_EDX_TSC);
    fake_hw::state().rdrand = {{true, 0x1234}};
    fake_hw::state().tsc = 78;
    EXPECT_NE(kaslr_random_long("Physical"), a);
    reset(LEAF1_ECX_RDRAND, LEAF1_EDX_TSC);
    fake_hw::state().rdrand = {{true, 0x1234}};
    fake_hw::state().tsc = 77;
    // This has to follow reset(), which zeroes bp; the processor inputs match those of the first
    // run.
    bp.hdr.cmd_line_ptr = 1;
    EXPECT_NE(kaslr_random_long("Physical"), a) << "the boot parameters are mixed in";
}

TEST_F(KaslrRandom, TenFailedRdrandAttemptsFallToTheTscOnly)
{
    reset(LEAF1_ECX_RDRAND, LEAF1_EDX_TSC);
    // No RDRAND answers are scripted, so each attempt fails until the limit of ten.
    kaslr_random_long("EFI");
    EXPECT_EQ(fake_hw::state().rdrand_calls, 10u);
    EXPECT_EQ(fake_hw::state().rdtsc_calls, 1u);
    EXPECT_EQ(fake_hw::state().port_read_count, 0u);

    reset(LEAF1_ECX_RDRAND, 0);
    fake_hw::state().rdrand = {{true, 5}};
    kaslr_random_long("EFI");
    EXPECT_EQ(fake_hw::state().port_read_count, 0u) << "an RDRAND value alone needs no timer";
}

TEST_F(KaslrRandom, WithoutEitherTheTimerIsLatchedUntilItsCountIsValid)
{
    // Two rounds of three bytes: status 0x40 has the null-count bit set, so 0x11 and 0x22 are
    // discarded; status 0x00 then validates the count 0x1234.
    timer({0x40, 0x11, 0x22, 0x00, 0x34, 0x12});
    uint64_t a = kaslr_random_long("EFI");
    // A reference into the fake's state, so the checks on it come before the next reset().
    const auto& writes = fake_hw::state().port_writes;
    ASSERT_EQ(writes.size(), 2u) << "a null count asks again";
    EXPECT_EQ(writes[0], (std::pair<uint16_t, uint8_t>{0x43, 0xC2}));
    EXPECT_EQ(fake_hw::state().port_read_count, 6u);
    EXPECT_EQ(fake_hw::state().rdrand_calls, 0u);
    EXPECT_EQ(fake_hw::state().rdtsc_calls, 0u);

    reset(0, 0);
    // One valid round with count 0x1235, one more than the 0x1234 behind a.
    timer({0x00, 0x35, 0x12});
    EXPECT_NE(kaslr_random_long("EFI"), a) << "the count is mixed in";
}

TEST_F(KaslrRandom, ATimerThatNeverClearsNullCountDoesNotHoldTheBoot)
{
    // Every status read answers 0xFF (null count set): the loop gives up.
    kaslr_random_long("EFI");
    // One latch command per round, so this pins the limit at 1000 rounds.
    EXPECT_EQ(fake_hw::state().port_writes.size(), 1000u);
}

// A zero status has the null-count bit clear, so the first round is accepted and one latch command
// is enough.
uint8_t scripted_in8(uint16_t)
{
    return 0;
}

TEST_F(KaslrRandom, AFilledPortSlotReplacesThePlainInstruction)
{
    port_io_table.read_u8 = scripted_in8;
    kaslr_random_long("EFI");
    EXPECT_EQ(fake_hw::state().port_read_count, 0u);
    EXPECT_EQ(fake_hw::state().port_writes.size(), 1u) << "the out slot is empty: plain OUT";
}

}  // namespace
