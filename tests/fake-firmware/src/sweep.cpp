/*
 * Reruns one firmware scenario many times, each time with a different failure in place, and
 * reports what the flow leaves behind. A first run with nothing injected supplies the call records
 * from which the points are built; each point then gets fresh firmware, the same setup and the
 * same flow. Points are identified by call position or allocation size, so the flow has to repeat
 * its calls up to the injected failure.
 */
#include "fake_firmware/sweep.h"

#include <gtest/gtest.h>

#include <set>

#include "fake_firmware/text.h"

namespace fake_firmware {

std::string SweepPoint::describe() const {
    // A nonzero refuse_from marks an allocation limit; zero means that one single call fails, and
    // only then are nth, detail and caller worth printing.
    if (refuse_from)
        return "allocation limit " + std::to_string(index) + ": allocations of " + std::to_string(refuse_from) +
               " bytes or more return " + status_name(status);
    return "failure point " + std::to_string(index) + ": " + service + " call #" + std::to_string(nth) +
           (detail.empty() ? "" : " (" + detail + ")") + (caller.empty() ? "" : " from " + caller) + " returns " + status_name(status);
}

namespace {

// The unfailed run a sweep's points come from: its findings are reported, then each
// call record is visited while the firmware (which owns some of the services) lives.
void counting_run(const SweepSetup& setup, const SweepFlow& flow, const SweepOptions& options, const char* trace,
                  const std::function<void(const CallRecord&)>& visit) {
    FakeFirmware fw(options.firmware);
    if (setup)
        setup(fw);
    flow(fw, nullptr);
    {
        SCOPED_TRACE(trace);
        report_findings(fw.findings(), options.ignored);
    }
    for (const auto& c : fw.calls().calls())
        visit(c);
}

// One run per point on fresh firmware, the point's failure set up by inject.
void run_points(const std::vector<SweepPoint>& points, const SweepSetup& setup, const SweepFlow& flow,
                const SweepOptions& options, const std::function<void(FakeFirmware&, const SweepPoint&)>& inject) {
    for (const auto& point : points) {
        SCOPED_TRACE(point.describe());
        FakeFirmware fw(options.firmware);
        if (setup)
            setup(fw);
        // Setup has already run by now, so it never meets the failure.
        inject(fw, point);
        flow(fw, &point);
        // If nothing was refused, the flow ran undisturbed and the point tested nothing.
        if (point.refuse_from)
            EXPECT_GT(fw.memory().refused(), 0u) << "no allocation was refused";
        report_findings(fw.findings(), options.ignored);
    }
}

}  // namespace

std::vector<SweepPoint> sweep_failures(const SweepSetup& setup, const SweepFlow& flow, const SweepOptions& options) {
    std::vector<SweepPoint> points;
    std::map<std::string, uint64_t> seen;
    counting_run(setup, flow, options, "sweep counting run (nothing injected)", [&](const CallRecord& c) {
        // nth counts per service, while index counts the selected calls of all services: for
        // selected calls A, B, A the last one gets index 3 and nth 2.
        uint64_t nth = ++seen[c.service->name];
        if (!c.service->failable || (options.filter && !options.filter(*c.service)))
            return;
        points.push_back(SweepPoint{points.size() + 1, c.service->name, nth,
                                    options.status.value_or(c.service->failure), c.detail, 0,
                                    function_name(c.caller)});
    });
    run_points(points, setup, flow, options, [&](FakeFirmware& fw, const SweepPoint& point) {
        // The filter must be the one used in the counting run, or index would land on another
        // call.
        fw.calls().fail_nth_call(point.index, point.status, options.filter);
    });
    return points;
}

std::vector<SweepPoint> sweep_allocation_limits(const SweepSetup& setup, const SweepFlow& flow,
                                                const SweepOptions& options) {
    // Sorted and without duplicates: requests of 64, 16 and 64 bytes give limits 16 and 64, and
    // the limit of 64 still grants the 16.
    std::set<uint64_t> sizes;
    counting_run(setup, flow, options, "allocation sweep counting run (nothing refused)", [&](const CallRecord& c) {
        std::string name = c.service->name;
        if (name != "AllocatePool" && name != "AllocatePages")
            return;
        // The detail is "<bytes> bytes".
        uint64_t bytes = std::stoull(c.detail);
        // A limit of 0 would read as "no limit" in describe and run_points.
        if (bytes)
            sizes.insert(bytes);
    });
    std::vector<SweepPoint> points;
    for (uint64_t bytes : sizes)
        points.push_back(SweepPoint{points.size() + 1, "AllocatePool/AllocatePages", 0, EFI_OUT_OF_RESOURCES,
                                    std::to_string(bytes) + " bytes or more", bytes, {}});
    run_points(points, setup, flow, options,
               [](FakeFirmware& fw, const SweepPoint& point) { fw.memory().refuse_from(point.refuse_from); });
    return points;
}

}  // namespace fake_firmware
