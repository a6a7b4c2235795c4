#pragma once
// Tokenizer routines over a writable command-line copy.

char* skip_whitespace(char* text);
// Splits the first param[=value] token off args (quotes group white space and
// are removed) and returns where the next token starts; value is null when the
// token has no '='.
char* next_param(char* args, char** param, char** value);
// Whether one item of the comma-separated list equals word.
bool option_list_contains(const char* list, const char* word);
