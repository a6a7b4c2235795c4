/*
 * Walks argv in name and value pairs and stores each value through the pointer of the matching
 * option, stopping at the first help request or error. Required options are the caller's concern:
 * one that was not given leaves its string untouched.
 */
#include "command_line.h"

#include <cstdio>
#include <string_view>

namespace ovlan {

Parsed parse_options(int argc, char** argv, std::initializer_list<Option> options, std::string* error)
{
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help")
            return Parsed::help;
        const Option* match = nullptr;
        for (const Option& o : options)
            if (arg == o.name)
                match = &o;
        if (!match) {
            *error = "unknown option " + std::string(arg);
            return Parsed::error;
        }
        if (i + 1 >= argc) {
            *error = "missing value for " + std::string(arg);
            return Parsed::error;
        }
        *match->value = argv[++i];
    }
    return Parsed::ok;
}

int tool_failure(const char* tool, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
    return 1;
}

} // namespace ovlan
