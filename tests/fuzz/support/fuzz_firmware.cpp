/*
 * The constructor makes a fake firmware with a 64 MiB bank and installs a console printer as the
 * failure hook; the destructor turns any findings into a crash.
 */
#include "fuzz_firmware.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr uint64_t BANK_BYTES = 64ull << 20;

fake_firmware::FirmwareOptions fuzz_options()
{
    fake_firmware::FirmwareOptions options;
    options.memory.size = BANK_BYTES;
    return options;
}

void print_console()
{
    if (fake_firmware::has_active())
        fprintf(stderr, "console:\n%s\n", fake_firmware::active().con_out().text().c_str());
}

}  // namespace

FuzzFirmware::FuzzFirmware() : fw_(std::make_unique<fake_firmware::FakeFirmware>(fuzz_options()))
{
    fuzz_fail_context = print_console;
}

FuzzFirmware::~FuzzFirmware()
{
    fake_firmware::Findings findings = fw_->findings();
    if (!findings.empty()) {
        for (const auto& f : findings)
            fprintf(stderr, "fake firmware finding (%s): %s\n", fake_firmware::finding_kind_name(f.kind),
                    f.message.c_str());
        // The hook must still be set here, so that the console is printed too; this call does not
        // return.
        fuzz_fail("the fake firmware found faults");
    }
    fuzz_fail_context = nullptr;
}
