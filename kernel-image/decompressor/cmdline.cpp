/*
 * Looks up options on the kernel command line with two small state machines that read the line in
 * place, one byte at a time. One copies the value of an "option=value" word, the other finds a
 * bare word. The short forms at the end apply them to the line of the active boot parameters, and
 * a missing block or line reads as an absent option.
 */
#include "cmdline.h"

#include <bootproto/boot_params.h>

#include "../shared/boot_params_fields.h"
#include "boot_state.h"
#include "early.h"

namespace {

constexpr uint64_t SCAN_WINDOW = 0x10000;

// Every control character counts as a blank. NUL is left out because the scanners treat it as the
// end of the line.
OVLAN_EARLY bool is_separator(uint8_t c)
{
    return c != 0 && c <= 0x20;
}

// The window starts at the aligned address, so a line at 0x20008 is scanned up to 0x30000, which
// is 0xFFF8 bytes.
OVLAN_EARLY uint64_t scan_limit(uint64_t cmdline)
{
    return (cmdline & ~static_cast<uint64_t>(15)) + SCAN_WINDOW;
}

// word_skip passes over the rest of a word that has failed to match; value_copy is entered only by
// the value scanner.
enum class Scan { word_start, word_compare, word_skip, value_copy };

}  // namespace

OVLAN_EARLY uint64_t cmdline_address()
{
    if (!active_boot_params)
        return 0;
    return boot_params_cmdline(active_boot_params);
}

OVLAN_EARLY int cmdline_scan_value(uint64_t cmdline, const char* option, char* buffer, int size)
{
    // Without a line the buffer is not written at all, not even with a NUL.
    if (!cmdline)
        return -1;
    Scan state = Scan::word_start;
    const char* opt = option;
    int len = -1;
    char* out = buffer;
    uint64_t limit = scan_limit(cmdline);
    for (uint64_t at = cmdline; at < limit; at++) {
        uint8_t c = *reinterpret_cast<const uint8_t*>(at);
        if (!c)
            break;
        switch (state) {
        case Scan::word_start:
            if (is_separator(c))
                break;
            state = Scan::word_compare;
            opt = option;
            // The word's first byte must itself be compared, so control goes straight on.
            [[fallthrough]];
        case Scan::word_compare:
            // The '=' counts only once the whole option has matched. Looking for "console",
            // "consoles=1" fails at the 's' and is skipped.
            if (c == '=' && !*opt) {
                // Each further match starts the buffer and length afresh, so the last one wins:
                // "a=1 a=22" gives "22" and 2.
                len = 0;
                out = buffer;
                state = Scan::value_copy;
            } else if (is_separator(c)) {
                state = Scan::word_start;
            } else if (c != static_cast<uint8_t>(*opt)) {
                state = Scan::word_skip;
            } else {
                opt++;
            }
            break;
        case Scan::word_skip:
            if (is_separator(c))
                state = Scan::word_start;
            break;
        case Scan::value_copy:
            if (is_separator(c)) {
                state = Scan::word_start;
            } else {
                // Storing stops one byte short of size while len goes on counting: with size 4,
                // "ttyS0" leaves "tty" and returns 5.
                if (len < size - 1)
                    *out++ = static_cast<char>(c);
                len++;
            }
            break;
        }
    }
    // An absent option leaves an empty string here, since out still points at the buffer's start.
    if (size > 0)
        *out = '\0';
    return len;
}

OVLAN_EARLY int cmdline_scan_flag(uint64_t cmdline, const char* word)
{
    if (!cmdline)
        return 0;
    Scan state = Scan::word_start;
    const char* w = word;
    uint64_t start = 0;
    uint64_t limit = scan_limit(cmdline);
    for (uint64_t at = cmdline; at < limit; at++) {
        uint8_t c = *reinterpret_cast<const uint8_t*>(at);
        switch (state) {
        case Scan::word_start:
            if (!c)
                return 0;
            if (is_separator(c))
                break;
            state = Scan::word_compare;
            start = at - cmdline;
            w = word;
            [[fallthrough]];
        case Scan::word_compare:
            // The word has matched in full, but it must also end here: "no5lvl=1" is not the flag
            // "no5lvl".
            if (!*w) {
                // In "quiet no5lvl" the word starts at offset 6, so the result is 7; adding 1
                // keeps a match at the very start distinct from 0.
                if (!c || is_separator(c))
                    return static_cast<int>(start + 1);
                state = Scan::word_skip;
            } else if (c == static_cast<uint8_t>(*w)) {
                w++;
            } else if (!c) {
                return 0;
            } else {
                // A separator has already ended this word, so the next byte may begin a new one.
                state = is_separator(c) ? Scan::word_start : Scan::word_skip;
            }
            break;
        case Scan::word_skip:
        case Scan::value_copy:
            if (!c)
                return 0;
            if (is_separator(c))
                state = Scan::word_start;
            break;
        }
    }
    return 0;
}

OVLAN_EARLY int cmdline_option_value(const char* option, char* buffer, int size)
{
    return cmdline_scan_value(cmdline_address(), option, buffer, size);
}

OVLAN_EARLY int cmdline_option_flag(const char* word)
{
    return cmdline_scan_flag(cmdline_address(), word);
}
