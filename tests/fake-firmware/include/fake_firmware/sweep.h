#pragma once
// Failure sweeps: run a flow once to count its failable firmware calls, then once more per
// call with that call failing, each time on a fresh fake, and check every run for leaks,
// bad frees, open files and images left loaded.

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware/firmware.h"

namespace fake_firmware {

struct SweepPoint {
    uint64_t index;          // 1-based position among the failable calls that take part
    std::string service;     // the service whose call fails
    uint64_t nth;            // which call of that service it is
    EFI_STATUS status;       // the status it returns
    std::string detail;      // what the call was about in the counting run (a path, a GUID, a size)
    uint64_t refuse_from = 0;  // an allocation sweep's point: allocations of this many bytes or more fail
    std::string caller;      // the function that made the call in the counting run, where its symbol is known
    std::string describe() const;
};

struct SweepOptions {
    std::optional<EFI_STATUS> status;     // default: each service's own failure status
    ServiceFilter filter;                 // which calls take part; default every failable call
    FirmwareOptions firmware;
    std::vector<FindingKind> ignored;     // findings not reported
};

// Builds the world the flow runs in (files, disks, protocols) on a fresh fake.
using SweepSetup = std::function<void(FakeFirmware&)>;
// Runs the code under test; `point` is null on the counting run. The flow checks its own
// results (status, messages); the sweep checks the fake's findings after each run.
using SweepFlow = std::function<void(FakeFirmware&, const SweepPoint* point)>;

// Returns the points that were swept.
std::vector<SweepPoint> sweep_failures(const SweepSetup& setup, const SweepFlow& flow, const SweepOptions& options = {});

// Allocations at every size boundary: the counting run's pool and page allocations give
// the sizes asked for; then one run per distinct size S (smallest first) in which every
// allocation of S bytes or more fails with EFI_OUT_OF_RESOURCES, as on firmware whose
// largest free range is smaller. A point whose run refused nothing is reported. The
// points' service is "AllocatePool/AllocatePages", refuse_from holds S.
std::vector<SweepPoint> sweep_allocation_limits(const SweepSetup& setup, const SweepFlow& flow,
                                                const SweepOptions& options = {});

}  // namespace fake_firmware
