// The "--name value" options of the image tools.
#pragma once

#include <initializer_list>
#include <string>

namespace ovlan {

struct Option {
    const char* name;
    std::string* value;
};

enum class Parsed { ok, help, error };

// Stores each option's value; "-h" or "--help" asks for the usage text. An
// unknown option or a missing value is an error with its message.
Parsed parse_options(int argc, char** argv, std::initializer_list<Option> options, std::string* error);

// Prints "<tool>: <message>" to stderr and returns the failure exit status.
int tool_failure(const char* tool, const std::string& message);

} // namespace ovlan
