/*
 * Emulates UEFI events and timers on a simulated clock that moves only when advance() is called,
 * directly or through stall() and wait(). A wait therefore takes no real time: ready_time() says
 * when an event would be ready, the clock jumps to the earliest such moment, and due timers fire
 * on the way. Handles are addresses of Event objects; live_ holds the open ones and all_ owns all
 * of them, closed ones included. Stalls, waits and misuse are recorded, and collect_findings()
 * reports misuse and unclosed events.
 */
#include "fake_firmware/events.h"

#include "fake_firmware/calls.h"

namespace fake_firmware {

namespace {
constexpr uint64_t kEventMagic = 0x544e45564556454b;
}

// Checks the address against the set before casting, so a stale or made-up handle is refused
// without being dereferenced.
Events::Event* Events::lookup(EFI_EVENT event) const {
    if (!event || !live_.count(event))
        return nullptr;
    return static_cast<Event*>(event);
}

EFI_STATUS Events::create(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void* context, EFI_EVENT* event,
                          const void* caller) {
    if (!event)
        return EFI_INVALID_PARAMETER;
    bool wait = type & EVT_NOTIFY_WAIT;
    bool signal = type & EVT_NOTIFY_SIGNAL;
    // The two notify kinds exclude each other: one runs when somebody waits or checks, the other
    // when the event is signalled.
    if (wait && signal)
        return EFI_INVALID_PARAMETER;
    // A notify function and one of the two allowed priority levels are required only for the
    // notify kinds; a plain event or timer may leave them out.
    if ((wait || signal) && (!notify || (tpl != TPL_CALLBACK && tpl != TPL_NOTIFY)))
        return EFI_INVALID_PARAMETER;
    UINT32 known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | EVT_SIGNAL_EXIT_BOOT_SERVICES |
                   EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
    if (type & ~known)
        return EFI_INVALID_PARAMETER;
    auto e = std::make_unique<Event>();
    e->magic = kEventMagic;
    e->type = type;
    e->tpl = tpl;
    e->notify = notify;
    e->context = context;
    // Kept for the leak report, which names where the event was created.
    e->caller = caller;
    *event = e.get();
    live_.insert(e.get());
    all_.push_back(std::move(e));
    return EFI_SUCCESS;
}

// Makes an event whose readiness comes from a callback instead of a notify function. The wait type
// lets wait() and check() accept it, and the firmware flag keeps clients from closing it and
// leaves it out of leak reports.
EFI_EVENT Events::create_firmware_event(ReadyAt ready_at) {
    auto e = std::make_unique<Event>();
    e->magic = kEventMagic;
    e->type = EVT_NOTIFY_WAIT;
    e->firmware = true;
    e->ready_at = std::move(ready_at);
    EFI_EVENT handle = e.get();
    live_.insert(handle);
    all_.push_back(std::move(e));
    return handle;
}

EFI_STATUS Events::set_timer(EFI_EVENT event, UINT32 type, UINT64 trigger_time) {
    Event* e = lookup(event);
    if (!e || !(e->type & EVT_TIMER) || type > TimerRelative)
        return EFI_INVALID_PARAMETER;
    e->timer = type;
    // Cancelling leaves an already signalled state as it is.
    if (type == TimerCancel)
        return EFI_SUCCESS;
    e->period = type == TimerPeriodic ? trigger_time : 0;
    // A zero time is moved to the next tick: at clock 1000 the trigger becomes 1001, so the timer
    // cannot fire before the clock moves.
    e->trigger = now_ + (trigger_time ? trigger_time : 1);
    return EFI_SUCCESS;
}

void Events::fire_due_timers() {
    for (auto& e : all_) {
        // A periodic timer fires once per period that passed, as its ticks would have.
        for (int ticks = 0; !e->closed && e->timer != TimerCancel && e->trigger <= now_ && ticks < 100000; ticks++) {
            e->signaled = true;
            // The next trigger is set before the notify function runs, so a timer that the
            // function sets anew is not overwritten.
            if (e->timer == TimerPeriodic && e->period)
                e->trigger += e->period;
            else
                e->timer = TimerCancel;
            if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify)
                e->notify(e.get(), const_cast<void*>(e->context));
        }
    }
}

void Events::advance(uint64_t ticks) {
    // The clock jumps all the way first, so notify functions see the final time and not their own
    // trigger time.
    now_ += ticks;
    fire_due_timers();
}

void Events::stall(UINTN microseconds) {
    stalls_.push_back(microseconds);
    // One microsecond is ten ticks of 100 ns, so a stall of 50 moves the clock by 500.
    advance(static_cast<uint64_t>(microseconds) * 10);
}

// Returns the time at which the event is or will be ready, or nothing if no source could signal
// it. This is not a pure query: it may run the client's notify function, which is the one chance
// for such an event to signal itself.
std::optional<uint64_t> Events::ready_time(Event& e) {
    if (e.signaled)
        return now_;
    if (e.ready_at)
        return e.ready_at();
    if ((e.type & EVT_NOTIFY_WAIT) && e.notify) {
        e.notify(&e, const_cast<void*>(e.context));
        if (e.signaled)
            return now_;
    }
    if (e.timer != TimerCancel)
        return e.trigger;
    return std::nullopt;
}

EFI_STATUS Events::wait(UINTN count, EFI_EVENT* events, UINTN* index) {
    if (count == 0 || !events || !index)
        return EFI_INVALID_PARAMETER;
    std::optional<uint64_t> best;
    UINTN best_index = 0;
    for (UINTN i = 0; i < count; i++) {
        Event* e = lookup(events[i]);
        // The index tells the caller which entry was refused. Entries before it may already have
        // had their notify functions run.
        if (!e) {
            *index = i;
            return EFI_INVALID_PARAMETER;
        }
        if (e->type & EVT_NOTIFY_SIGNAL) {
            *index = i;
            return EFI_INVALID_PARAMETER;
        }
        auto t = ready_time(*e);
        // The strict comparison gives ties to the lower index. At clock 100, events ready at 500
        // and 300 select index 1 and move the clock by 200.
        if (t && (!best || *t < *best)) {
            best = t;
            best_index = i;
        }
    }
    // Real firmware would hang here; the failure is recorded and returned so that the run can go
    // on.
    if (!best) {
        misuse_.push_back("WaitForEvent on " + std::to_string(count) + " events that can never be signalled");
        return EFI_UNSUPPORTED;
    }
    uint64_t start = now_;
    if (*best > now_)
        advance(*best - now_);
    waits_.push_back(now_ - start);
    Event* chosen = lookup(events[best_index]);
    // Consumes the signal, including one just set by a timer during the advance; otherwise the
    // next wait would return at once.
    chosen->signaled = false;
    *index = best_index;
    return EFI_SUCCESS;
}

EFI_STATUS Events::signal(EFI_EVENT event) {
    Event* e = lookup(event);
    if (!e)
        return EFI_INVALID_PARAMETER;
    e->signaled = true;
    // The notify function runs right here, before signal() returns; there is no queue ordered by
    // priority level.
    if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify)
        e->notify(e, const_cast<void*>(e->context));
    return EFI_SUCCESS;
}

EFI_STATUS Events::check(EFI_EVENT event) {
    Event* e = lookup(event);
    if (!e || (e->type & EVT_NOTIFY_SIGNAL))
        return EFI_INVALID_PARAMETER;
    auto t = ready_time(*e);
    // A timer that is due later counts as not ready, and the clock stays put. Success uses up the
    // signal, as in wait().
    if (t && *t <= now_) {
        e->signaled = false;
        return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
}

EFI_STATUS Events::close(EFI_EVENT event) {
    Event* e = lookup(event);
    if (!e || e->firmware)
        return EFI_INVALID_PARAMETER;
    e->closed = true;
    e->timer = TimerCancel;
    // Later lookups fail from here on, but the object stays in all_, so loops over it remain valid
    // and its address is not given to a new event.
    live_.erase(e);
    return EFI_SUCCESS;
}

void Events::signal_exit_boot_services() {
    // The type is compared as a whole, so an event that combines this type with other flags, such
    // as a timer, is not notified.
    for (auto& e : all_)
        if (!e->closed && e->type == EVT_SIGNAL_EXIT_BOOT_SERVICES && e->notify)
            e->notify(e.get(), const_cast<void*>(e->context));
}

void Events::collect_findings(Findings& out, bool include_leaks) const {
    for (const auto& m : misuse_)
        out.push_back({FindingKind::Misuse, m});
    // Leaks are optional for the caller, while misuse is always reported.
    for (const auto& e : all_)
        if (include_leaks && !e->closed && !e->firmware)
            out.push_back({FindingKind::Leak, "event created from " + describe_address(e->caller) + " was never closed"});
}

}  // namespace fake_firmware
