/*
 * Passes the arguments after the program name to the command and returns its exit status.
 */
#include <iostream>

#include "uki_command.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return uki::run_uki_command(args, std::cout, std::cerr);
}
