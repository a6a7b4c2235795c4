#pragma once
// What the fake found wrong with the code under test: leaks, bad frees, handles left
// open, boot-service calls after ExitBootServices, services the fake does not implement.

#include <string>
#include <vector>

namespace fake_firmware {

enum class FindingKind {
    Leak,                   // pool, pages or events still allocated at the end
    BadFree,                // double free, unknown pointer, wrong size, overrun of a pool buffer
    OpenFile,               // a file handle not closed
    LoadedImage,            // an image loaded and never started or unloaded
    AfterExitBootServices,  // a boot service called after a successful ExitBootServices
    UnsupportedService,     // a service or member the fake does not implement was called
    MissedInjection,        // an armed failure whose call never came
    Misuse,                 // any other breach of the firmware's rules (a wait that never ends, ...)
};

const char* finding_kind_name(FindingKind kind);

struct Finding {
    FindingKind kind;
    std::string message;
};

using Findings = std::vector<Finding>;

// Reports each finding whose kind is not in `ignored` as a non-fatal GoogleTest failure.
void report_findings(const Findings& findings, const std::vector<FindingKind>& ignored = {});

}  // namespace fake_firmware
