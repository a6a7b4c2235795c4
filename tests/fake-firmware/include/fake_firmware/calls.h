#pragma once
// Call recording and failure injection, shared by every service and protocol member of
// the fake.
//
// Every EFIAPI entry of the fake starts with FAKE_FW_ENTER(service), which records the
// call with its caller's return address, flags boot-service calls after
// ExitBootServices, and returns the injected status when a failure was armed for it.

#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi/status.h"
#include "efi/types.h"
#include "fake_firmware/findings.h"

namespace fake_firmware {

enum class Category {
    Boot,      // boot services and the protocols they publish: forbidden after ExitBootServices
    Runtime,   // runtime services
};

// One service or protocol member. `failable` is false for members that cannot report an
// error (CopyMem, RestoreTPL, Close); `failure` is the status a sweep injects by default.
struct Service {
    const char* name;
    Category category;
    bool failable;
    EFI_STATUS failure;
};

struct CallRecord {
    uint64_t sequence;        // 1-based, over all calls
    const Service* service;
    const void* caller;       // return address in the code under test
    std::string detail;       // what the call was about, where the service tells (a path, a GUID, a size)
};

struct InjectedFailure {
    uint64_t sequence;
    std::string service;
    uint64_t nth;             // which call of that service it was
    EFI_STATUS status;
    std::string detail;
};

using ServiceFilter = std::function<bool(const Service&)>;

class CallLog {
public:
    // How often a service was called ("AllocatePool", "File.Read", "Tcg2.HashLogExtendEvent").
    uint64_t count(std::string_view service) const;
    const std::vector<CallRecord>& calls() const { return calls_; }
    // The names of all calls, in order; handy in failure messages.
    std::vector<std::string> names() const;
    // Failable calls so far that pass the filter (all when it is empty).
    uint64_t failable_calls(const ServiceFilter& filter = {}) const;

    // Make the nth call (1-based, counted from the fake's creation) of `service` fail.
    void fail(std::string_view service, uint64_t nth, EFI_STATUS status);
    // Make every call of `service` from now on fail.
    void fail_every(std::string_view service, EFI_STATUS status);
    // Make the nth failable call of any service that passes the filter fail, with the
    // given status or else the service's own `failure` status.
    void fail_nth_call(uint64_t nth, std::optional<EFI_STATUS> status = {}, ServiceFilter filter = {});
    void clear_injections();
    const std::vector<InjectedFailure>& injected() const { return injected_; }

    // Services the fake does not implement that were called.
    const std::vector<CallRecord>& unsupported() const { return unsupported_; }
    // Boot-service calls after ExitBootServices.
    const std::vector<CallRecord>& after_exit() const { return after_exit_; }

    struct Entry {
        std::optional<EFI_STATUS> injected;
    };
    Entry enter(const Service& service, const void* caller, std::string detail = {});
    void note_unsupported();  // the last call entered is not implemented
    void set_boot_services_exited(bool exited) { exited_ = exited; }
    bool boot_services_exited() const { return exited_; }

    void collect_findings(Findings& out) const;

private:
    struct Rule {
        std::string service;  // empty for "nth call of any service"
        uint64_t nth;         // 0: every call
        std::optional<EFI_STATUS> status;
        ServiceFilter filter;
        uint64_t seen = 0;    // matching calls so far, for rules without a service name
        bool hit = false;
    };
    std::vector<CallRecord> calls_;
    std::map<std::string, uint64_t, std::less<>> counts_;
    std::vector<Rule> rules_;
    std::vector<InjectedFailure> injected_;
    std::vector<CallRecord> unsupported_;
    std::vector<CallRecord> after_exit_;
    bool exited_ = false;
};

// Describes where in the code under test an address lies ("function+0x1c (binary)").
std::string describe_address(const void* address);
// The name of the function an address lies in, without its parameters ("ns::function"),
// or empty where the symbol is not exported (functions of internal linkage).
std::string function_name(const void* address);

}  // namespace fake_firmware

// Records the call and returns an injected status. Must come first in every EFIAPI entry
// of the fake; `svc` is a `const Service&` of static lifetime.
#define FAKE_FW_ENTER(svc)                                                                         \
    do {                                                                                           \
        auto fake_fw_entry_ = ::fake_firmware::active().calls().enter((svc), __builtin_return_address(0)); \
        if (fake_fw_entry_.injected)                                                               \
            return *fake_fw_entry_.injected;                                                       \
    } while (0)

// The same with what the call is about ("\\EFI\\a.efi", a GUID, "4096 bytes"), kept with
// the call record and shown in a sweep's failure point.
#define FAKE_FW_ENTER_ABOUT(svc, detail)                                                                            \
    do {                                                                                                            \
        auto fake_fw_entry_ = ::fake_firmware::active().calls().enter((svc), __builtin_return_address(0), (detail)); \
        if (fake_fw_entry_.injected)                                                                                \
            return *fake_fw_entry_.injected;                                                                        \
    } while (0)

// The same for VOID members: the call is recorded, nothing can be injected.
#define FAKE_FW_ENTER_VOID(svc) \
    ((void)::fake_firmware::active().calls().enter((svc), __builtin_return_address(0)))
