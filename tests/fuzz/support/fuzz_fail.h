#pragma once
// A property of the code under test that an input broke: the message, what the harness
// adds (the fake firmware's console), then abort, which the fuzzer records as a crash
// and keeps the input of.
[[noreturn]] void fuzz_fail(const char* what);

// Printed before the message when set.
extern void (*fuzz_fail_context)();
