/*
 * Turns printf-style formats into characters delivered one at a time to a format_sink, which
 * passes them to the console or to a caller's buffer. format_to parses each directive into flags,
 * width, precision and base; it pads text itself and hands integers to number. Output goes through
 * put, which keeps the sink's count equal to the characters produced, the value that %n stores and
 * the callers return.
 */
#include "format.h"

#include "console.h"
#include "setup_string.h"

namespace {

enum : unsigned {
    ZEROPAD = 1,  // pad with zeros
    SIGN = 2,     // signed conversion
    PLUS = 4,     // show a plus sign
    SPACE = 8,    // a blank in place of a plus sign
    LEFT = 16,    // left-justified
    SMALL = 32,   // lower-case hexadecimal
    SPECIAL = 64, // "0" or "0x" prefix
};

void put(format_sink* sink, char c)
{
    sink->put(sink, c);
    sink->count++;
}

// A zero or negative count writes nothing, so callers can pass width differences unchecked,
// including the -1 that means no width.
void pad(format_sink* sink, char c, int n)
{
    while (n-- > 0)
        put(sink, c);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Leaves *s on the first character that is not a digit: "25d" returns 25 and stops at 'd'.
int skip_atoi(const char** s)
{
    int i = 0;
    while (is_digit(**s))
        i = i * 10 + *((*s)++) - '0';
    return i;
}

// Writes blanks, sign, prefix, zeros, digits and trailing blanks in that order, taking each part
// off width first. For "%#06x" with 0x1F, width 6 loses 2 for the prefix and 2 for the digits, and
// the remaining 2 become zeros: "0x001f".
void number(format_sink* sink, uint32_t num, unsigned base, int width, int precision, unsigned flags)
{
    static const char digits[] = "0123456789ABCDEF";
    // The longest conversion is 32 bits in octal, 11 digits.
    char tmp[12];
    // OR with 0x20 lowers 'A'-'F' and 'X' and leaves '0'-'9' alone, because they already have that
    // bit.
    char locase = (flags & SMALL) ? 0x20 : 0;
    if (flags & LEFT)
        flags &= ~ZEROPAD;
    char fill = (flags & ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (flags & SIGN) {
        if (static_cast<int32_t>(num) < 0) {
            sign = '-';
            // Negating as unsigned keeps the lowest value defined: 0x80000000 stays itself and
            // prints as 2147483648 after the sign.
            num = 0u - num;
            width--;
        } else if (flags & PLUS) {
            sign = '+';
            width--;
        } else if (flags & SPACE) {
            sign = ' ';
            width--;
        }
    }
    if (flags & SPECIAL)
        width -= base == 16 ? 2 : base == 8 ? 1 : 0;
    int i = 0;
    do {
        tmp[i++] = static_cast<char>(digits[num % base] | locase);
        num /= base;
    } while (num != 0);
    // From here precision is the full digit count: 42 with precision 5 gets three zeros in front.
    if (i > precision)
        precision = i;
    width -= precision;
    // Width is set to 0 once spent, so the later pads add nothing.
    if (!(flags & (ZEROPAD | LEFT)))
        pad(sink, ' ', width), width = 0;
    if (sign)
        put(sink, sign);
    if (flags & SPECIAL) {
        if (base == 8 || base == 16)
            put(sink, '0');
        if (base == 16)
            put(sink, static_cast<char>('X' | locase));
    }
    if (!(flags & LEFT))
        pad(sink, fill, width), width = 0;
    pad(sink, '0', precision - i);
    while (i-- > 0)
        put(sink, tmp[i]);
    pad(sink, ' ', width);
}

void console_sink(format_sink*, char c)
{
    console_putc(c);
}

void buffer_sink(format_sink* sink, char c)
{
    *sink->buffer++ = c;
}

}  // namespace

int format_to(format_sink* sink, const char* fmt, va_list args)
{
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            put(sink, *fmt);
            continue;
        }
        unsigned flags = 0;
        // Looks one character ahead, so fmt still stands before the first non-flag character when
        // the loop ends.
        for (;; fmt++) {
            char f = fmt[1];
            unsigned bit = f == '-' ? LEFT : f == '+' ? PLUS : f == ' ' ? SPACE : f == '#' ? SPECIAL
                         : f == '0' ? ZEROPAD : 0;
            if (!bit)
                break;
            flags |= bit;
        }
        fmt++;

        int width = -1;
        if (is_digit(*fmt)) {
            width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            fmt++;
            width = va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= LEFT;
            }
        }

        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            if (is_digit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                fmt++;
                precision = va_arg(args, int);
            }
            if (precision < 0)
                precision = 0;
        }

        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')
            qualifier = *fmt++;

        unsigned base = 10;
        switch (*fmt) {
        case 'c':
            if (!(flags & LEFT))
                pad(sink, ' ', width - 1);
            put(sink, static_cast<char>(va_arg(args, int)));
            if (flags & LEFT)
                pad(sink, ' ', width - 1);
            continue;
        case 's': {
            const char* s = va_arg(args, const char*);
            int len = static_cast<int>(setup_strnlen(s, precision < 0 ? 0xFFFF : precision));
            if (!(flags & LEFT))
                pad(sink, ' ', width - len);
            for (int i = 0; i < len; i++)
                put(sink, s[i]);
            if (flags & LEFT)
                pad(sink, ' ', width - len);
            continue;
        }
        case 'p':
            // A pointer without a width prints as eight digits with leading zeros.
            if (width == -1) {
                width = 8;
                flags |= ZEROPAD;
            }
            number(sink, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void*))), 16, width,
                   precision, flags);
            continue;
        case 'n':
            *va_arg(args, int*) = sink->count;
            continue;
        case '%':
            put(sink, '%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= SMALL;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;
        default:
            put(sink, '%');
            // At the end of the string fmt steps back, so that the loop's increment lands on the
            // NUL again and not beyond it.
            if (*fmt)
                put(sink, *fmt);
            else
                fmt--;
            continue;
        }
        uint32_t num = va_arg(args, uint32_t);
        // Arguments are fetched as 32 bits and 'h' narrows them: 0x1FFFF prints as -1 with %hd and
        // 65535 with %hu. 'l' and 'L' change nothing.
        if (qualifier == 'h')
            num = (flags & SIGN) ? static_cast<uint32_t>(static_cast<int16_t>(num)) : static_cast<uint16_t>(num);
        number(sink, num, base, width, precision, flags);
    }
    return sink->count;
}

int setup_printf(const char* fmt, ...)
{
    format_sink sink;
    sink.put = console_sink;
    sink.count = 0;
    va_list args;
    va_start(args, fmt);
    int n = format_to(&sink, fmt, args);
    va_end(args);
    return n;
}

// The buffer must have room for the whole result and the NUL, which is not counted.
int setup_sprintf(char* buffer, const char* fmt, ...)
{
    format_sink sink;
    sink.put = buffer_sink;
    sink.buffer = buffer;
    sink.count = 0;
    va_list args;
    va_start(args, fmt);
    int n = format_to(&sink, fmt, args);
    va_end(args);
    *sink.buffer = 0;
    return n;
}
