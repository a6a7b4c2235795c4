/*
 * Turns recorded findings into failures of the running GoogleTest test, leaving out the kinds the
 * caller chose to ignore.
 */
#include "fake_firmware/findings.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fake_firmware {

const char* finding_kind_name(FindingKind kind) {
    switch (kind) {
    case FindingKind::Leak: return "leak";
    case FindingKind::BadFree: return "bad free";
    case FindingKind::OpenFile: return "open file";
    case FindingKind::LoadedImage: return "loaded image";
    case FindingKind::AfterExitBootServices: return "after ExitBootServices";
    case FindingKind::UnsupportedService: return "unsupported service";
    case FindingKind::MissedInjection: return "missed injection";
    case FindingKind::Misuse: return "misuse";
    }
    // Reached only by a value outside the cases above. Without a default label, compilers can warn
    // about a missing enumerator.
    return "?";
}

void report_findings(const Findings& findings, const std::vector<FindingKind>& ignored) {
    for (const auto& f : findings) {
        if (std::find(ignored.begin(), ignored.end(), f.kind) != ignored.end())
            continue;
        // ADD_FAILURE does not return from the function, so the remaining findings are reported
        // too.
        ADD_FAILURE() << "fake firmware, " << finding_kind_name(f.kind) << ": " << f.message;
    }
}

}  // namespace fake_firmware
