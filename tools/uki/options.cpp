/*
 * Turns the argument list into an Options value in one left-to-right pass, and holds the help
 * text. Each argument is split from an attached value, then sets a field or appends a section
 * request tagged with the current profile number. Checks that need the whole command line, such as
 * a missing stub or output, run after the last argument. A failure writes one message through the
 * shared error pointer and returns false up the call chain, which ends the parse. Requests stay in
 * command-line order here; sorting them and refusing duplicates is the job of plan_sections.
 */
#include "options.h"

#include <optional>

#include "addon_image.h"

namespace uki {
namespace {

// "--initrd" for ".initrd"; the .cmdline file option is "--cmdline-file",
// since "--cmdline" takes the text itself.
std::string file_option_for(std::string_view section)
{
    // The section name must not be empty: substr(1), which drops the leading dot, throws on an
    // empty view.
    std::string option = "--" + std::string(section.substr(1));
    if (section == ".cmdline")
        option += "-file";
    return option;
}

// Builds the option of each listed section and compares, so a section added to the stub's list
// gets its file option with no change here. "--cmdline" finds nothing, because .cmdline answers to
// "--cmdline-file".
std::optional<std::string_view> section_for_file_option(std::string_view option)
{
    for (std::string_view name : unified_section_names)
        if (file_option_for(name) == option)
            return name;
    return std::nullopt;
}

// One object parses one command line: next_ and profile_ carry state through the pass and are not
// reset. The argument vector is held by reference and must outlive the parser.
class Parser {
public:
    Parser(const std::vector<std::string>& args, Options* options, std::string* error)
        : args_(args), options_(options), error_(error)
    {
    }

    bool run()
    {
        while (next_ < args_.size()) {
            // next_ moves on before the option is handled, so take_value finds a separate value at
            // next_.
            std::string arg = args_[next_++];
            // Help ends the parse at once and skips the final checks, so "-h" alone succeeds
            // without a stub or output. A bad argument before it still fails first.
            if (arg == "-h" || arg == "--help") {
                options_->help = true;
                return true;
            }
            std::string option = arg;
            std::optional<std::string> attached;
            // Only long options are split, and at the first '=': "--cmdline=root=/dev/sda1" gives
            // the value "root=/dev/sda1". "-o=x" stays whole and ends as an unknown option.
            if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
                option = arg.substr(0, arg.find('='));
                attached = arg.substr(arg.find('=') + 1);
            }
            if (!one_option(option, attached))
                return false;
        }
        // Tested after the loop because --stub and --addon may come in either order.
        if (options_->addon && !options_->stub.empty())
            return fail("--addon builds an image without a stub: drop --stub");
        if (options_->addon)
            return check_addon_sections();
        if (options_->stub.empty())
            return fail("no stub given (--stub FILE, or --addon)");
        if (options_->output.empty())
            return fail("no output file given (-o FILE)");
        return true;
    }

private:
    // Handles one option and consumes its value, if it takes one. The fixed options are tried
    // first, then the file options derived from the section list.
    bool one_option(const std::string& option, const std::optional<std::string>& attached)
    {
        if (option.empty() || option[0] != '-')
            return fail("unexpected argument '" + option + "'");
        std::string value;
        if (option == "--addon") {
            if (attached)
                return fail("option '--addon' takes no value");
            options_->addon = true;
            return true;
        }
        if (option == "--stub")
            return take_value(option, attached, &value) && set_once(option, &options_->stub, value);
        // Both spellings fill the same slot, so "-o a --output b" is refused as given twice.
        if (option == "-o" || option == "--output")
            return take_value(option, attached, &value) && set_once("-o", &options_->output, value);
        if (option == "--cmdline") {
            if (!take_value(option, attached, &value))
                return false;
            add(".cmdline", {}, value, true);
            return true;
        }
        if (option == "--section") {
            if (!take_value(option, attached, &value))
                return false;
            // The first '=' ends the section name, so ".initrd=a=b" means section .initrd from the
            // file "a=b". An '=' in last place leaves no file name and is refused.
            size_t eq = value.find('=');
            if (eq == std::string::npos || eq + 1 == value.size())
                return fail("--section wants NAME=FILE, not '" + value + "'");
            std::string name = value.substr(0, eq);
            // Tests whether an index was found, not its value: the first section in the list has
            // index 0 and is valid.
            if (!unified_section_index(name))
                return fail("unknown section '" + name + "' in --section " + value);
            add(name, value.substr(eq + 1), {}, false);
            return true;
        }
        if (auto section = section_for_file_option(option)) {
            if (!take_value(option, attached, &value))
                return false;
            add(std::string(*section), value, {}, false);
            return true;
        }
        return fail("unknown option '" + option + "'");
    }

    // Requests are checked in command-line order, so the message names the first section an addon
    // may not carry.
    bool check_addon_sections()
    {
        if (options_->output.empty())
            return fail("no output file given (-o FILE)");
        for (const SectionRequest& r : options_->sections)
            if (!addon_section_allowed(r.name))
                return fail("an addon carries no " + r.name +
                            " section (only .cmdline, .initrd, .ucode, .dtb, .dtbauto, .hwids, .uname and .sbat)");
        if (options_->sections.empty())
            return fail("an addon needs at least one section");
        return true;
    }

    // An attached value leaves next_ alone; otherwise the next argument is taken whatever it looks
    // like, so "--initrd --stub" reads a file named "--stub".
    bool take_value(const std::string& option, const std::optional<std::string>& attached, std::string* value)
    {
        if (attached)
            *value = *attached;
        else if (next_ < args_.size())
            *value = args_[next_++];
        else
            return fail("option '" + option + "' needs a value");
        // Catches both "--stub=" and a separate empty argument. set_once relies on this, since it
        // takes an empty slot to mean "not given yet".
        if (value->empty())
            return fail("option '" + option + "' needs a value");
        return true;
    }

    bool set_once(const std::string& option, std::string* slot, const std::string& value)
    {
        if (!slot->empty())
            return fail("option '" + option + "' given twice");
        *slot = value;
        return true;
    }

    // A ".profile" starts the next profile; what follows belongs to it.
    void add(const std::string& name, const std::string& path, const std::string& text, bool is_inline)
    {
        // Counted up before the request is stored, so the .profile section carries the number it
        // starts: the first one moves profile_ from -1 to 0, and an .initrd after it is also
        // stored with 0.
        if (name == profile_section)
            profile_++;
        options_->sections.push_back({name, path, text, is_inline, profile_});
    }

    // Returns false so that callers can report and leave in one statement.
    bool fail(const std::string& message)
    {
        *error_ = message;
        return false;
    }

    const std::vector<std::string>& args_;
    Options* options_;
    std::string* error_;
    size_t next_ = 0;
    int profile_ = -1;
};

} // namespace

// Options are reset first, so nothing from an earlier parse survives. After a failure they may
// hold what was parsed before the bad argument.
bool parse_options(const std::vector<std::string>& args, Options* options, std::string* error)
{
    *options = Options{};
    return Parser(args, options, error).run();
}

std::string usage_text()
{
    // A raw string keeps the backslashes in the paths as they are. The text must not contain a
    // closing parenthesis directly followed by a double quote, which would end it. The list is
    // written by hand, so a new section needs its own line here.
    return R"(Usage: korvane-uki --stub STUB.efi -o OUT.efi [SECTION OPTIONS...]
       korvane-uki --addon -o NAME.addon.efi [SECTION OPTIONS...]

Builds a unified kernel image: the stub with payload sections appended; or,
with --addon, an addon: a PE image that carries payload sections only, which
the stub loads from \loader\addons or from its own <image>.extra.d directory.

  --stub FILE           the stub (an unsigned PE32+ EFI application)
  --addon               build an addon instead, of .cmdline, .initrd, .ucode,
                        .dtb, .dtbauto, .hwids, .uname and .sbat sections
  -o, --output FILE     the image to write (replaced atomically)
  --ovlan FILE          .ovlan: the kernel image
  --osrel FILE          .osrel: the OS release text
  --cmdline TEXT        .cmdline: the kernel command line, as given
  --cmdline-file FILE   .cmdline: the kernel command line, from a file
  --initrd FILE         .initrd: the initial RAM disk
  --ucode FILE          .ucode: the CPU microcode archive
  --splash FILE         .splash: a BMP picture
  --dtb FILE            .dtb: a devicetree
  --dtbauto FILE        .dtbauto: a devicetree candidate (repeatable)
  --hwids FILE          .hwids: the hardware-ID table
  --uname FILE          .uname: the kernel release text
  --sbat FILE           .sbat: SBAT metadata
  --pcrsig FILE         .pcrsig: the PCR signature (JSON)
  --pcrpkey FILE        .pcrpkey: the PCR public key (PEM)
  --section NAME=FILE   any of the above by section name
  --profile FILE        .profile: starts a profile; the section options after
                        it belong to that profile (profiles count from 0)
  -h, --help            this text

Each section is written once per part (the base part or a profile); only
.dtbauto repeats. Sections are laid out in the order the stub reads them,
whatever their order on the command line. Contents are copied unchanged:
nothing is added to the .cmdline text. Values may also be attached as
--option=VALUE.

Exit status: 0 on success, 1 when an input cannot be used, 2 on a bad
command line. On failure no output file is left behind.
)";
}

} // namespace uki
