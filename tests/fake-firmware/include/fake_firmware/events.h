#pragma once
// Events, timers and the fake's virtual clock. Time only moves when the code under test
// stalls or waits: Stall adds its microseconds, WaitForEvent jumps to the earliest event
// that can fire (a timer expiring, a scripted key arriving).

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "efi/boot_services.h"
#include "efi/status.h"
#include "fake_firmware/findings.h"

namespace fake_firmware {

class Events {
public:
    // When a firmware-owned wait event (ConIn's WaitForKey) becomes signalled, in 100 ns
    // units of the virtual clock; none when it never will.
    using ReadyAt = std::function<std::optional<uint64_t>()>;

    EFI_STATUS create(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void* context, EFI_EVENT* event,
                      const void* caller);
    EFI_STATUS set_timer(EFI_EVENT event, UINT32 type, UINT64 trigger_time);
    EFI_STATUS wait(UINTN count, EFI_EVENT* events, UINTN* index);
    EFI_STATUS signal(EFI_EVENT event);
    EFI_STATUS close(EFI_EVENT event);
    EFI_STATUS check(EFI_EVENT event);
    void stall(UINTN microseconds);

    // A wait event owned by the fake (never a leak), signalled as `ready_at` says.
    EFI_EVENT create_firmware_event(ReadyAt ready_at);
    // Signals every EVT_SIGNAL_EXIT_BOOT_SERVICES event (ExitBootServices does).
    void signal_exit_boot_services();

    uint64_t now() const { return now_; }   // 100 ns units since the fake started
    void advance(uint64_t ticks);
    const std::vector<UINTN>& stalls() const { return stalls_; }
    // How long (100 ns units) each WaitForEvent waited, in order.
    const std::vector<uint64_t>& waits() const { return waits_; }

    // Events never closed count as leaks only while boot services exist.
    void collect_findings(Findings& out, bool include_leaks) const;

private:
    struct Event {
        uint64_t magic;
        UINT32 type;
        EFI_TPL tpl;
        EFI_EVENT_NOTIFY notify;
        const void* context;
        bool signaled = false;
        bool closed = false;
        bool firmware = false;
        UINT32 timer = TimerCancel;
        uint64_t trigger = 0;
        uint64_t period = 0;
        ReadyAt ready_at;
        const void* caller = nullptr;
    };
    Event* lookup(EFI_EVENT event) const;
    std::optional<uint64_t> ready_time(Event& e);
    void fire_due_timers();

    std::vector<std::unique_ptr<Event>> all_;
    std::unordered_set<const void*> live_;
    std::vector<UINTN> stalls_;
    std::vector<uint64_t> waits_;
    std::vector<std::string> misuse_;
    uint64_t now_ = 0;
};

}  // namespace fake_firmware
