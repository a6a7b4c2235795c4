// Messages on the console, the pauses before hand-over, assertions, halts and the stack
// guard.

#include <gtest/gtest.h>

#include <string.h>

#include <regex>
#include <string>

#include "boot/assert.h"
#include "boot/efi-printf.h"
#include "boot/log.h"
#include "fake_firmware/rng.h"
#include "stub_fixture.h"

namespace {

using Logging = StubTest;

TEST_F(Logging, MessageLineWithPrefixAttributeAndCount)
{
    // An attribute that none of the three messages uses, so that a missing restore would show in
    // the checks below.
    ST->ConOut->SetAttribute(ST->ConOut, 0x1F);
    ST->ConOut->OutputString(ST->ConOut, u"partial");  // the cursor is mid-line

    // The prefix carries the caller's line, so the three log calls must stay on consecutive lines
    // directly below this one: they are expected at line, line + 1 and line + 2.
    int line = __LINE__ + 1;
    EXPECT_EQ(log_error_status(EFI_NOT_FOUND, "No %s here: %m", "thing"), EFI_NOT_FOUND);
    log_warning_status(EFI_DEVICE_ERROR, "Failed to acquire RNG data, proceeding without: %m");
    log_notice("HWID matching failed, no DT blob will be selected.");

    // The message starts on a fresh line, so the text left by the unfinished "partial" line is
    // closed with a line end first.
    std::string want = "partial\r\nlog_test.cpp:" + std::to_string(line) +
                       "@TestBody: No thing here: Not found\r\n"
                       "log_test.cpp:" + std::to_string(line + 1) +
                       "@TestBody: Failed to acquire RNG data, proceeding without: Device error\r\n"
                       "log_test.cpp:" + std::to_string(line + 2) +
                       "@TestBody: HWID matching failed, no DT blob will be selected.\r\n";
    EXPECT_EQ(console(), want);
    // Warnings and notices count like errors, so log_wait would pause for all three.
    EXPECT_EQ(log_error_count, 3u);

    // Each message in its colour (its line end included), the caller's attribute back in
    // force after it.
    std::vector<UINTN> attributes;
    for (const auto& r : fw().con_out().runs())
        attributes.push_back(r.attribute);
    // One run for "partial" and one for each message: 0x0C for the error, 0x0E for the warning,
    // 0x07 for the notice.
    EXPECT_EQ(attributes, (std::vector<UINTN>{0x1F, 0x0C, 0x0E, 0x07}));
    EXPECT_EQ(utf8(fw().con_out().runs()[1].text).substr(utf8(fw().con_out().runs()[1].text).size() - 2), "\r\n");
    EXPECT_EQ(ST->ConOut->Mode->Attribute, 0x1F);
}

TEST_F(Logging, MessageAtLineStartAddsNoBlankLine)
{
    log_error("one");
    log_error("two");
    // The file, line and function prefix is cut out, so an extra line end between the two messages
    // would be left visible.
    EXPECT_EQ(std::regex_replace(console(), std::regex("log_test.cpp:[0-9]+@TestBody: "), ""), "one\r\ntwo\r\n");
}

// The wait is a single stall of 2,500,000 microseconds for each message counted, with the count
// capped at four: seven messages give 10,000,000, the same as four. With no messages there is no
// stall call at all.
TEST_F(Logging, WaitPausesForEachMessageUpToFour)
{
    struct Case {
        unsigned messages;
        std::vector<UINTN> stalls;
    } cases[] = {
        {0, {}},
        {1, {2500000}},
        {4, {10000000}},
        {7, {10000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messages);
        // The recorded stalls pile up over the cases, so each case looks only at those added after
        // this point.
        size_t before = fw().events().stalls().size();
        for (unsigned i = 0; i < c.messages; i++)
            log_error("message %u", i);
        log_wait();
        std::vector<UINTN> stalls(fw().events().stalls().begin() + before, fw().events().stalls().end());
        EXPECT_EQ(stalls, c.stalls);
        EXPECT_EQ(log_error_count, 0u);
        // The count was reset: a second wait does not pause.
        log_wait();
        EXPECT_EQ(fw().events().stalls().size(), before + c.stalls.size());
    }
}

// EXPECT_EXIT runs its block in a child process and matches the pattern against that child's
// stderr. exit_on_halt is called inside the block, so the parent keeps its normal halt behaviour
// and a halt becomes an exit code the test can check.
TEST_F(Logging, AssertionHaltsWithItsText)
{
    EXPECT_EXIT(
        {
            exit_on_halt();
            ASSERT(1 + 1 == 3);
        },
        testing::ExitedWithCode(HALT_EXIT_CODE),
        "^log.cpp:[0-9]+@efi_assert: korvane-boot: Assertion '1 \\+ 1 == 3' failed at log_test.cpp:[0-9]+@TestBody, "
        "halting.\r\n\n@attribute=0x[0-9a-f]+$");
}

// The pattern has no leading anchor, so output printed before the nested message is accepted; what
// counts is that the run ends with it.
TEST_F(Logging, FailureDuringAnAssertionHaltsAsNested)
{
    // The assertion's message needs more room than the stack buffer, and the firmware
    // refuses the pool memory: the allocation assertion fires inside the first one.
    EXPECT_EXIT(
        {
            exit_on_halt();
            fw().calls().fail_every("AllocatePool", EFI_OUT_OF_RESOURCES);
            std::string expression(200, 'e');
            efi_assert(expression.c_str(), "file.cpp", 1, "function");
        },
        testing::ExitedWithCode(HALT_EXIT_CODE), "korvane-boot: Nested assertion failure, halting.\n@attribute=0xc$");
}

// The guard differs from the expected value in one bit, which is enough to halt. Because the
// cursor is mid-line, the message has to be preceded by a line end.
TEST_F(Logging, StackCheckHalts)
{
    EXPECT_EXIT(
        {
            exit_on_halt();
            ST->ConOut->OutputString(ST->ConOut, u"mid-line");
            __security_check_cookie(__security_cookie ^ 1);
        },
        testing::ExitedWithCode(HALT_EXIT_CODE), "^mid-line\r\nkorvane-boot: Stack check failed, halting.\n@attribute=0xc$");

    // The right value passes.
    __security_check_cookie(__security_cookie);
}

// The text appears as given, without a file and line prefix, in 0x0C, the attribute
// log_error_status also uses.
TEST_F(Logging, HaltWithMessageUsesTheErrorColour)
{
    EXPECT_EXIT(
        {
            exit_on_halt();
            halt_with_message(u"stop");
        },
        testing::ExitedWithCode(HALT_EXIT_CODE), "^stop\n@attribute=0xc$");
}

TEST_F(Logging, StackGuardSeeding)
{
    // Each case changes this process-wide guard, so its starting value is kept for the expected
    // results and for putting it back at the end.
    const uintptr_t build_time = __security_cookie;
    std::vector<uint8_t> random = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    uintptr_t random_guard;
    // Copied in the machine's own byte order: a 64-bit little-endian build gets
    // 0x8877665544332211.
    memcpy(&random_guard, random.data(), sizeof(random_guard));

    struct Case {
        const char* what;
        bool rng;
        bool rng_fails;
        uintptr_t want;
    } cases[] = {
        {"firmware randomness replaces the guard", true, false, random_guard},
        {"no RNG protocol: the load address is mixed in", false, false, build_time ^ image_load_address()},
        {"GetRNG failing: the load address is mixed in", true, true, build_time ^ image_load_address()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture for each case, so an RNG or a planned failure from the case before does
        // not carry over. The expected values were computed before the loop and rely on the load
        // address staying the same.
        TearDown();
        SetUp();
        // Seeding starts from the current guard, so without this reset a case would mix the load
        // address into the previous case's result.
        __security_cookie = build_time;
        if (c.rng) {
            auto& rng = fw().module<fake_firmware::Rng>();
            rng.set_bytes(random);
            rng.install();
        }
        if (c.rng_fails)
            fw().calls().fail("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
        stack_guard_seed();
        EXPECT_EQ(__security_cookie, c.want);
    }
    __security_cookie = build_time;
}

}  // namespace
