#pragma once
// The walk over the param[=value] tokens of a writable command-line copy that
// the option parsers of the decompressor and the EFI stub share.
#include "text_match.h"
#include "tokens.h"

// Calls visit(param, value) for each token (value null without '='), until a
// bare "--" or visit returning false ends the walk.
template <class F> void param_walk(char* text, F&& visit)
{
    char* args = skip_whitespace(text);
    while (*args) {
        char *param, *value;
        args = next_param(args, &param, &value);
        if (!value && text_equals(param, "--"))
            return;
        if (!visit(param, value))
            return;
    }
}
