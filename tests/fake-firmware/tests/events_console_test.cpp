// Console capture, scripted keys, timers and the virtual clock.

#include <gtest/gtest.h>

#include "fake_firmware/fixture.h"

namespace fake_firmware {
namespace {

// Drives the fake console and event services through the system table, then inspects what the fake
// recorded. Time is virtual: waits and stalls advance a clock counted in 100 ns units, and
// scripted keys and timers fire when it reaches them. That makes races and long delays exact and
// repeatable, and lets a wait with nothing to end it return an error instead of hanging.
class Console : public FakeFirmwareTest {};

TEST_F(Console, OutputIsCapturedWithItsAttribute) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = system_table()->ConOut;
    out->OutputString(out, u"plain ");
    out->SetAttribute(out, EFI_LIGHTRED);
    out->OutputString(out, u"stub.c:12@run: Unable to \u00e9\r\n");
    out->SetAttribute(out, EFI_LIGHTGRAY);
    out->OutputString(out, u"ok");
    auto& con = fw().con_out();
    EXPECT_EQ(con.text(), "plain stub.c:12@run: Unable to \xc3\xa9\r\nok");
    // Text is grouped into runs by attribute: "plain ", the red message and "ok" make three.
    ASSERT_EQ(con.runs().size(), 3u);
    EXPECT_EQ(con.runs()[1].attribute, EFI_LIGHTRED);
    EXPECT_EQ(con.runs()[1].text, u"stub.c:12@run: Unable to \u00e9\r\n");
    // The line break in the red message moves the cursor to row 1, and the two letters of "ok"
    // leave it at column 2.
    EXPECT_EQ(con.mode().CursorRow, 1);
    EXPECT_EQ(con.mode().CursorColumn, 2);
    EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);
    UINTN cols = 0, rows = 0;
    EXPECT_EQ(out->QueryMode(out, 1, &cols, &rows), EFI_SUCCESS);
    EXPECT_EQ(rows, 50u);
    EXPECT_EQ(out->QueryMode(out, 2, &cols, &rows), EFI_UNSUPPORTED);
    // Columns count from 0, so in an 80-column mode 79 is the last one and 80 is refused.
    EXPECT_EQ(out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED);
    EXPECT_EQ(out->ClearScreen(out), EFI_SUCCESS);
    EXPECT_EQ(con.clears(), 1);
    EXPECT_TRUE(fw().std_err().text().empty());
}

TEST_F(Console, AKeyWinsTheRaceAgainstATimerWhenItComesFirst) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = system_table()->ConIn;
    // The key arrives 3 s after this call. The first wait gives up after 1 s, at the timer in slot
    // 1; the second starts at 1 s with a 10 s timer, so the key in slot 0 ends it at 3 s.
    fw().con_in().push_key({SCAN_NULL, u'y'}, 3'000'000);
    struct Case { uint64_t timeout_us; UINTN want_index; } cases[] = {{1'000'000, 1}, {10'000'000, 0}};
    for (const auto& c : cases) {
        EFI_EVENT timer = nullptr;
        ASSERT_EQ(boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
        // SetTimer takes 100 ns units, so microseconds are multiplied by 10: 1'000'000 becomes
        // 10'000'000.
        ASSERT_EQ(boot_services()->SetTimer(timer, TimerRelative, c.timeout_us * 10), EFI_SUCCESS);
        EFI_EVENT events[2] = {in->WaitForKey, timer};
        // A value no valid result can have, so an index left unwritten would show.
        UINTN index = 99;
        ASSERT_EQ(boot_services()->WaitForEvent(2, events, &index), EFI_SUCCESS);
        EXPECT_EQ(index, c.want_index);
        boot_services()->CloseEvent(timer);
    }
    // Waiting does not consume the key. This read takes it out of the queue, and the next one
    // finds nothing.
    EFI_INPUT_KEY key{};
    ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
    EXPECT_EQ(fw().events().now(), 30'000'000u);  // 3 s of virtual time, in 100 ns units
    // The two waits lasted 1 s and 2 s; the second is measured from where the first one ended.
    EXPECT_EQ(fw().events().waits(), (std::vector<uint64_t>{10'000'000, 20'000'000}));
}

TEST_F(Console, AWaitThatCanNeverEndIsReported) {
    allow(FindingKind::Misuse);
    EFI_EVENT key = system_table()->ConIn->WaitForKey;
    UINTN index = 0;
    // No key is scripted and no timer is set, so nothing could signal the event. The call returns
    // an error and records a finding.
    EXPECT_EQ(boot_services()->WaitForEvent(1, &key, &index), EFI_UNSUPPORTED);
    EXPECT_EQ(fw().findings().at(0).kind, FindingKind::Misuse);
}

// A global, because the notify function is a plain function pointer and gets a null context here.
// Nothing resets it, so another test using it would have to count from its current value.
int fired = 0;
VOID EFIAPI count_tick(EFI_EVENT, VOID*) {
    fired++;
}

TEST_F(Console, StallsAreRecordedAndMoveTheClockAndTimers) {
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(boot_services()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, count_tick, nullptr, &timer),
              EFI_SUCCESS);
    ASSERT_EQ(boot_services()->SetTimer(timer, TimerPeriodic, 10'000'000), EFI_SUCCESS);  // every second
    // Ticks fall at 1 and 2 s in this stall and at 3, 4 and 5 s in the next. The half period left
    // over has to carry across, or the total would be 4 instead of 5.
    boot_services()->Stall(2'500'000);
    boot_services()->Stall(2'500'000);
    EXPECT_EQ(fw().events().stalls(), (std::vector<UINTN>{2'500'000, 2'500'000}));
    EXPECT_EQ(fired, 5);
    EXPECT_EQ(boot_services()->CheckEvent(timer), EFI_INVALID_PARAMETER);  // a notify-signal event
    // Taken while the timer is still open, to see it reported; it is closed afterwards so that the
    // leak does not outlive the test.
    Findings f = fw().findings();
    ASSERT_EQ(f.size(), 1u);  // the timer is still open
    EXPECT_EQ(f[0].kind, FindingKind::Leak);
    boot_services()->CloseEvent(timer);
}

}  // namespace
}  // namespace fake_firmware
