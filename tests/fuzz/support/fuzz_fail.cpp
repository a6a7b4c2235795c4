/*
 * Runs the context hook if set, prints to stderr, then aborts.
 */
#include "fuzz_fail.h"

#include <stdio.h>
#include <stdlib.h>

void (*fuzz_fail_context)() = nullptr;

void fuzz_fail(const char* what)
{
    if (fuzz_fail_context)
        fuzz_fail_context();
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}
