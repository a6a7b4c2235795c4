// ovlan-image: writes the ovlan file from the linked real-mode part and the
// linked protected-mode part (which carries the payload).
#include <cstdio>
#include <string>

#include "bytes.h"
#include "command_line.h"
#include "image_builder.h"

namespace {

constexpr const char* usage =
    "usage: ovlan-image --setup <setup.elf> --pm <pm.elf> --release <text> --output <image>\n";

int fail(const std::string& message) { return ovlan::tool_failure("ovlan-image", message); }

} // namespace

int main(int argc, char** argv)
{
    std::string setup_path, pm_path, release, output, error;
    ovlan::Parsed parsed = ovlan::parse_options(
        argc, argv, {{"--setup", &setup_path}, {"--pm", &pm_path}, {"--release", &release}, {"--output", &output}},
        &error);
    if (parsed == ovlan::Parsed::help) {
        std::fputs(usage, stdout);
        return 0;
    }
    // The release text is not tested here because build_image refuses an empty one with its own
    // message.
    if (parsed == ovlan::Parsed::error || setup_path.empty() || pm_path.empty() || output.empty())
        return fail((error.empty() ? "--setup, --pm and --output are required" : error) + "\n" + usage);

    std::vector<uint8_t> setup_elf, pm_elf, image;
    ovlan::SetupFacts setup;
    ovlan::PmFacts pm;
    // Each part is read and decoded before the next is opened, so the message can name the file
    // that caused it.
    if (!ovlan::read_file(setup_path, &setup_elf, &error) ||
        !ovlan::read_setup_facts(view_of(setup_elf), &setup, &error))
        return fail(setup_path + ": " + error);
    if (!ovlan::read_file(pm_path, &pm_elf, &error) || !ovlan::read_pm_facts(view_of(pm_elf), &pm, &error))
        return fail(pm_path + ": " + error);
    // The order matters: the output is written only after build_image has accepted the whole
    // image, so a build that breaks a layout rule leaves an existing output file alone. These
    // errors carry no input path, since they can come from either part, the release text or the
    // write.
    if (!ovlan::build_image(setup, pm, release, &image, &error) ||
        !ovlan::write_file_atomically(output, view_of(image), &error))
        return fail(error);
    return 0;
}
