// ovlan-pack: turns a kernel ELF into the payload object of an ovlan image.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bytes.h"
#include "command_line.h"
#include "payload_object.h"
#include "zstd_frame.h"

namespace {

constexpr const char* usage =
    "usage: ovlan-pack --kernel <kernel.elf> --output <payload.o> [--banner <text>] [--level <1-22>]\n"
    "Checks the kernel ELF, builds its relocation lists, compresses kernel and lists into\n"
    "one zstd frame and writes an object defining payload_start and the build constants.\n";

// The returned value goes straight back as main's exit status, so a refusal at any point below is
// one return statement.
int fail(const std::string& message) { return ovlan::tool_failure("ovlan-pack", message); }

// Accepts the bytes from space to tilde, and an empty string. A byte of 0x80 or more fails on
// either kind of char: signed, it is negative and so below 0x20; unsigned, it is above 0x7E.
bool printable(const std::string& s)
{
    for (char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string kernel, output, banner = "ovlan kernel image", level_text, error;
    ovlan::Parsed parsed = ovlan::parse_options(
        argc, argv, {{"--kernel", &kernel}, {"--output", &output}, {"--banner", &banner}, {"--level", &level_text}},
        &error);
    if (parsed == ovlan::Parsed::help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (parsed == ovlan::Parsed::error || kernel.empty() || output.empty())
        return fail((error.empty() ? "--kernel and --output are required" : error) + "\n" + usage);
    int level = ovlan::default_compression_level;
    if (!level_text.empty()) {
        char* end = nullptr;
        long l = std::strtol(level_text.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "3x" leaves end on the x and is
        // refused. A number too large for long saturates and then fails the range test.
        if (*end != 0 || l < 1 || l > 22)
            return fail("--level must be a number from 1 to 22");
        level = static_cast<int>(l);
    }
    if (banner.size() > ovlan::banner_max || !printable(banner))
        return fail("--banner must be printable ASCII of at most " + std::to_string(ovlan::banner_max) + " bytes");

    std::vector<uint8_t> elf;
    ovlan::KernelPlan plan;
    ovlan::Payload payload;
    // The order matters: a later step reads what the earlier one filled in, and || stops at the
    // first failure, whose message is then printed behind the kernel's path.
    if (!ovlan::read_file(kernel, &elf, &error) || !ovlan::plan_kernel(view_of(elf), &plan, &error) ||
        !ovlan::make_payload(plan, level, &payload, &error))
        return fail(kernel + ": " + error);
    std::vector<uint8_t> object = ovlan::payload_object(payload, plan, banner);
    if (!ovlan::write_file_atomically(output, view_of(object), &error))
        return fail(error);
    return 0;
}
