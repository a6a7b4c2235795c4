// korvane-uki as a function: arguments in, exit status out.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace uki {

inline constexpr int exit_ok = 0;
inline constexpr int exit_bad_input = 1;
inline constexpr int exit_usage = 2;

// `args` are the arguments after the program name; help goes to `out`,
// messages to `err`.
int run_uki_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace uki
