/*
 * Turns text into numbers for several kinds of caller: lenient parsers that stop at the first
 * foreign character, a list parser for command-line options, and strict ones that reject
 * leftovers. Base and prefix handling is shared through settle_base, and digits through
 * digit_value. The lenient parsers wrap on overflow, while the strict ones report it and leave the
 * result untouched.
 */
#include "numbers.h"

#include <stddef.h>

#include "char_class.h"

namespace {

unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    // 99 is above the bases used here, so the callers' single test against the base ends the loop
    // on the terminator, a foreign character or a digit too large, such as 8 in octal.
    return 99;
}

bool has_hex_prefix(const char* p)
{
    return p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
}

// Applies the base rules shared by every parser; returns the first digit.
const char* settle_base(const char* p, unsigned* base)
{
    if (*base == 0) {
        // Without a hex digit after the x, "0xg" is read as the octal number 0 and parsing stops
        // at the x.
        if (has_hex_prefix(p) && char_is_xdigit(p[2])) {
            *base = 16;
            return p + 2;
        }
        *base = p[0] == '0' ? 8 : 10;
        // The leading 0 is not skipped, so a plain "0" still counts as a digit.
        return p;
    }
    if (*base == 16 && has_hex_prefix(p))
        return p + 2;
    return p;
}

}  // namespace

uint64_t parse_unsigned(const char* text, const char** end, unsigned base)
{
    const char* p = settle_base(text, &base);
    uint64_t value = 0;
    for (unsigned d; (d = digit_value(*p)) < base; p++)
        value = value * base + d;
    if (end)
        *end = p;
    return value;
}

int64_t parse_signed(const char* text, const char** end, unsigned base)
{
    // The negation is done unsigned, modulo 2^64, and the cast then gives the negative value.
    if (*text == '-')
        return static_cast<int64_t>(-parse_unsigned(text + 1, end, base));
    return static_cast<int64_t>(parse_unsigned(text, end, base));
}

uint64_t parse_size(const char* text, const char** end)
{
    const char* p;
    uint64_t value = parse_unsigned(text, &p, 0);
    unsigned shift = 0;
    // "16M" is 16 << 20, or 16777216. In hexadecimal an E is taken as a digit before this point,
    // so "0x1E" is 30 with no suffix.
    switch (*p) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    }
    if (shift) {
        value <<= shift;
        p++;
    }
    if (end)
        *end = p;
    return value;
}

int parse_int_option(char** cursor, int* value)
{
    if (!cursor || !*cursor || !**cursor)
        return 0;
    const char* p = *cursor;
    bool negative = *p == '-';
    if (negative)
        p++;
    const char* end;
    uint64_t v = parse_unsigned(p, &end, 0);
    // A lone '-' ends here too, with the cursor still on it.
    if (end == p)
        return 0;
    if (negative)
        v = -v;
    *cursor = const_cast<char*>(end);
    if (value)
        *value = static_cast<int>(static_cast<uint32_t>(v));
    // The comma is consumed, but a '-' is left in place for parse_int_list to step over.
    if (*end == ',') {
        (*cursor)++;
        return 2;
    }
    return *end == '-' ? 3 : 1;
}

// For "1-3,7" with n = 8, the 1 goes to slot 1 and the range fills slot 2. The cursor then moves
// past the '-' only, so the next round reads the 3 again as an ordinary number for slot 3, and 7
// lands in slot 4. With n = 0 just ints[0] is written, so it must exist even then.
char* parse_int_list(char* text, int n, int* ints)
{
    char* cursor = text;
    int64_t i = 1;
    auto slot = [&](int64_t k) -> int* { return n ? &ints[k] : &ints[0]; };
    // Counting only, the count stops growing where it no longer fits.
    while (n ? i < n : i <= INT32_MAX) {
        int res = parse_int_option(&cursor, slot(i));
        if (res == 0)
            break;
        if (res == 3) {
            int64_t a = *slot(i);
            cursor++;
            int64_t b = parse_signed(cursor, nullptr, 0);
            int64_t span, next;
            // A descending range ends the list, and its first number is not counted: "5-3" gives a
            // count of 0.
            if (__builtin_sub_overflow(b, a, &span) || span < 0 || __builtin_add_overflow(i, span, &next))
                break;
            // Counting only, every value would land in slot 0: a range of any
            // length is counted without being written out.
            for (int64_t k = i + 1; n && k < next && k < n; k++)
                *slot(k) = static_cast<int>(a + (k - i));
            i = next;
            continue;
        }
        i++;
        if (res == 1)
            break;
    }
    // i is the next free slot and slots start at 1.
    int64_t count = i - 1;
    // A range may run past the last slot: only what was stored is counted.
    if (n && count > n - 1)
        count = n - 1;
    if (count > INT32_MAX)
        count = INT32_MAX;
    ints[0] = static_cast<int>(count);
    return cursor;
}

namespace {

int parse_strict(const char* text, unsigned base, uint64_t* result)
{
    const char* p = text;
    if (*p == '+')
        p++;
    p = settle_base(p, &base);
    uint64_t value = 0;
    bool overflow = false;
    const char* digits = p;
    for (unsigned d; (d = digit_value(*p)) < base; p++) {
        // The first test spares the division: up to 2^60 - 1, even base 16 with digit 15 gives at
        // most 2^64 - 1. Parsing goes on after an overflow to reach the end of the digits.
        if (value > (static_cast<uint64_t>(1) << 60) - 1 && value > (UINT64_MAX - d) / base)
            overflow = true;
        value = value * base + d;
    }
    // Overflow is reported before the trailing text is looked at, so too many digits followed by
    // junk give ERR_RANGE.
    if (overflow)
        return ERR_RANGE;
    if (p == digits)
        return ERR_INVALID;
    // One final newline is accepted; anything after it is an error.
    if (*p == '\n')
        p++;
    if (*p)
        return ERR_INVALID;
    *result = value;
    return 0;
}

}  // namespace

int parse_unsigned_strict(const char* text, unsigned base, unsigned int* result)
{
    uint64_t value;
    int err = parse_strict(text, base, &value);
    if (err)
        return err;
    if (value > UINT32_MAX)
        return ERR_RANGE;
    *result = static_cast<unsigned int>(value);
    return 0;
}

int parse_unsigned_long_strict(const char* text, unsigned base, uint64_t* result)
{
    return parse_strict(text, base, result);
}
