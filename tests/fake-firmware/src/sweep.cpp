#include "fake_firmware/sweep.h"

#include <gtest/gtest.h>

#include <set>

#include "fake_firmware/text.h"

namespace fake_firmware {

std::string SweepPoint::describe() const {
    if (refuse_from)
        return "allocation limit " + std::to_string(index) + ": allocations of " + std::to_string(refuse_from) +
               " bytes or more return " + status_name(status);
    return "failure point " + std::to_string(index) + ": " + service + " call #" + std::to_string(nth) +
           (detail.empty() ? "" : " (" + detail + ")") + (caller.empty() ? "" : " from " + caller) + " returns " + status_name(status);
}

std::vector<SweepPoint> sweep_failures(const SweepSetup& setup, const SweepFlow& flow, const SweepOptions& options) {
    std::vector<SweepPoint> points;
    {
        FakeFirmware fw(options.firmware);
        if (setup)
            setup(fw);
        flow(fw, nullptr);
        {
            SCOPED_TRACE("sweep counting run (nothing injected)");
            report_findings(fw.findings(), options.ignored);
        }
        std::map<std::string, uint64_t> seen;
        for (const auto& c : fw.calls().calls()) {
            uint64_t nth = ++seen[c.service->name];
            if (!c.service->failable || (options.filter && !options.filter(*c.service)))
                continue;
            points.push_back(SweepPoint{points.size() + 1, c.service->name, nth,
                                        options.status.value_or(c.service->failure), c.detail, 0,
                                        function_name(c.caller)});
        }
    }
    for (const auto& point : points) {
        SCOPED_TRACE(point.describe());
        FakeFirmware fw(options.firmware);
        if (setup)
            setup(fw);
        fw.calls().fail_nth_call(point.index, point.status, options.filter);
        flow(fw, &point);
        report_findings(fw.findings(), options.ignored);
    }
    return points;
}

std::vector<SweepPoint> sweep_allocation_limits(const SweepSetup& setup, const SweepFlow& flow,
                                                const SweepOptions& options) {
    std::set<uint64_t> sizes;
    {
        FakeFirmware fw(options.firmware);
        if (setup)
            setup(fw);
        flow(fw, nullptr);
        {
            SCOPED_TRACE("allocation sweep counting run (nothing refused)");
            report_findings(fw.findings(), options.ignored);
        }
        for (const auto& c : fw.calls().calls()) {
            std::string name = c.service->name;
            if (name != "AllocatePool" && name != "AllocatePages")
                continue;
            // The detail is "<bytes> bytes".
            uint64_t bytes = std::stoull(c.detail);
            if (bytes)
                sizes.insert(bytes);
        }
    }
    std::vector<SweepPoint> points;
    for (uint64_t bytes : sizes)
        points.push_back(SweepPoint{points.size() + 1, "AllocatePool/AllocatePages", 0, EFI_OUT_OF_RESOURCES,
                                    std::to_string(bytes) + " bytes or more", bytes, {}});
    for (const auto& point : points) {
        SCOPED_TRACE(point.describe());
        FakeFirmware fw(options.firmware);
        if (setup)
            setup(fw);
        fw.memory().refuse_from(point.refuse_from);
        flow(fw, &point);
        EXPECT_GT(fw.memory().refused(), 0u) << "no allocation was refused";
        report_findings(fw.findings(), options.ignored);
    }
    return points;
}

}  // namespace fake_firmware
