// ovlan-check-image: checks every fixed header value and layout relation of
// a built ovlan file against the linked parts it was built from.
#include <cstdio>
#include <string>

#include "bytes.h"
#include "command_line.h"
#include "image_rules.h"

namespace {

// Shared by the help path, which prints it to stdout and succeeds, and the error path, which
// appends it to the message on stderr.
constexpr const char* usage = "usage: ovlan-check-image --image <file> --setup <setup.elf> --pm <pm.elf>\n";

int fail(const std::string& message) { return ovlan::tool_failure("ovlan-check-image", message); }

} // namespace

int main(int argc, char** argv)
{
    std::string image_path, setup_path, pm_path, error;
    ovlan::Parsed parsed =
        ovlan::parse_options(argc, argv, {{"--image", &image_path}, {"--setup", &setup_path}, {"--pm", &pm_path}}, &error);
    if (parsed == ovlan::Parsed::help) {
        std::fputs(usage, stdout);
        return 0;
    }
    // A parse error brings its own message. An option left out, or given an empty value, leaves
    // its path empty and gets the general text instead.
    if (parsed == ovlan::Parsed::error || image_path.empty() || setup_path.empty() || pm_path.empty())
        return fail((error.empty() ? "--image, --setup and --pm are required" : error) + "\n" + usage);

    std::vector<uint8_t> image, setup_elf, pm_elf;
    ovlan::SetupFacts setup;
    ovlan::PmFacts pm;
    if (!ovlan::read_file(image_path, &image, &error) || !ovlan::read_file(setup_path, &setup_elf, &error) ||
        !ovlan::read_file(pm_path, &pm_elf, &error))
        return fail(error);
    // The expected values are derived again from the two ELF parts, so the image is never compared
    // with values taken from itself.
    if (!ovlan::read_setup_facts(view_of(setup_elf), &setup, &error))
        return fail(setup_path + ": " + error);
    if (!ovlan::read_pm_facts(view_of(pm_elf), &pm, &error))
        return fail(pm_path + ": " + error);
    ovlan::CheckResult r = ovlan::check_image(view_of(image), setup, pm);
    // Every broken rule is listed on stdout, while usage and input errors go to stderr.
    for (const std::string& f : r.failures)
        std::printf("FAIL %s\n", f.c_str());
    std::printf("%s: %zu checks, %zu failed\n", image_path.c_str(), r.checks, r.failures.size());
    // Status 1 also stands for a tool failure; the summary line above tells the two apart.
    return r.ok() ? 0 : 1;
}
