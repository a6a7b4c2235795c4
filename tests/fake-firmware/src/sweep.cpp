#include "fake_firmware/sweep.h"

#include <gtest/gtest.h>

#include "fake_firmware/text.h"

namespace fake_firmware {

std::string SweepPoint::describe() const {
    return "failure point " + std::to_string(index) + ": " + service + " call #" + std::to_string(nth) +
           " returns " + status_name(status);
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
                                        options.status.value_or(c.service->failure)});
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

}  // namespace fake_firmware
