/*
 * Runs the command from arguments to written file: parse the options, plan the sections, load the
 * stub or the addon headers, read the payloads, assemble the image in memory and write it out.
 * Helpers return false and leave the reason in a shared error string, which run_uki_command prints
 * once and turns into an exit status.
 */
#include "uki_command.h"

#include <new>

#include "addon_image.h"
#include "assemble.h"
#include "file_io.h"
#include "options.h"
#include "section_plan.h"
#include "stub_image.h"

namespace uki {
namespace {

bool read_payload(const SectionRequest& request, Payload* payload, std::string* error)
{
    payload->name = request.name;
    payload->origin = request.origin();
    // Inline text is copied without a terminating NUL, so an empty text gives no bytes and is
    // refused below just like an empty file.
    if (request.is_inline)
        payload->bytes.assign(request.text.begin(), request.text.end());
    else if (!read_file(request.path, &payload->bytes, error)) {
        *error += " (for " + request.name + ")";
        return false;
    }
    // The stub takes a section of size 0 for a missing one.
    if (payload->bytes.empty()) {
        *error = payload->origin + " is empty: an empty " + request.name + " section would count as absent";
        return false;
    }
    return true;
}

bool build_image(const Options& options, std::vector<uint8_t>* image, std::string* error)
{
    std::vector<SectionRequest> plan;
    if (!plan_sections(options.sections, &plan, error))
        return false;

    // Declared outside both branches so that the bytes behind the stub last until assemble_uki has
    // returned.
    std::vector<uint8_t> stub_bytes;
    StubImage stub;
    if (options.addon) {
        stub = addon_base_image(&stub_bytes);
    } else {
        if (!read_file(options.stub, &stub_bytes, error)) {
            *error += " (the stub)";
            return false;
        }
        if (!read_stub_image(view_of(stub_bytes), options.stub, &stub, error))
            return false;
    }

    // Payload i belongs to plan entry i, so the sections reach assemble_uki in planned order.
    std::vector<Payload> payloads(plan.size());
    for (size_t i = 0; i < plan.size(); i++)
        if (!read_payload(plan[i], &payloads[i], error))
            return false;
    return assemble_uki(stub, options.addon ? "(addon headers)" : options.stub, payloads, image, error);
}

// Inputs and image are held in memory whole, up to 4 GiB each.
bool build_image_in_memory(const Options& options, std::vector<uint8_t>* image, std::string* error)
{
    try {
        // Unwinding frees build_image's own buffers before the handler runs, which leaves memory
        // for the message.
        return build_image(options, image, error);
    } catch (const std::bad_alloc&) {
        *error = "out of memory: the inputs and the image are held in memory whole";
        return false;
    }
}

} // namespace

int run_uki_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    Options options;
    std::string error;
    if (!parse_options(args, &options, &error)) {
        err << "korvane-uki: " << error << "\nTry 'korvane-uki --help'.\n";
        return exit_usage;
    }
    if (options.help) {
        out << usage_text();
        return exit_ok;
    }
    std::vector<uint8_t> image;
    // The write is attempted only after a successful build, so a failed build never touches the
    // output path.
    if (!build_image_in_memory(options, &image, &error) || !write_file_atomically(options.output, view_of(image), &error)) {
        err << "korvane-uki: " << error << "\n";
        return exit_bad_input;
    }
    return exit_ok;
}

} // namespace uki
