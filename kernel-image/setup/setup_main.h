#pragma once
// The setup program's start-up and main sequence.

// After the entry settled the stack and CS: checks the setup signature,
// clears the zero-initialised data and runs setup_main.
extern "C" [[noreturn]] void setup_start();
[[noreturn]] void setup_main();
