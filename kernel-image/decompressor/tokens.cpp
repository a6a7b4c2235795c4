/*
 * Splits a command line in place by writing NULs over separators and closing quotes, so the
 * returned pointers stay valid only as long as the caller's buffer.
 */
#include "tokens.h"

#include <stddef.h>

#include "char_class.h"

char* skip_whitespace(char* text)
{
    while (char_is_space(*text))
        text++;
    return text;
}

char* next_param(char* args, char** param, char** value)
{
    bool in_quote = false;
    bool quoted = false;
    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }

    size_t i = 0;
    size_t equals = 0;
    for (; args[i]; i++) {
        if (char_is_space(args[i]) && !in_quote)
            break;
        // Only the first '=' separates, and one at index 0 belongs to the name, which lets 0 mean
        // "none found".
        if (!equals && i >= 1 && args[i] == '=')
            equals = i;
        else if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *value = nullptr;
    } else {
        // For a="b c" d the scan stops at i = 7; value starts at index 3, the quote at 6 becomes
        // NUL, and next points at d.
        args[equals] = '\0';
        *value = args + equals + 1;
        if (**value == '"') {
            (*value)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    // An empty quoted token has no last character to strip.
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    char* next = args + i;
    if (*next) {
        *next = '\0';
        next = skip_whitespace(next + 1);
    }
    return next;
}

bool option_list_contains(const char* list, const char* word)
{
    if (!*list)
        return false;
    const char* item = list;
    for (;;) {
        size_t k = 0;
        while (word[k] && item[k] == word[k])
            k++;
        // The item must end here too: "ab" is no match for "a".
        if (!word[k] && (item[k] == ',' || item[k] == '\0'))
            return true;
        while (*item && *item != ',')
            item++;
        if (!*item)
            return false;
        item++;
    }
}
