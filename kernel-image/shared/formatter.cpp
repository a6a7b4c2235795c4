/*
 * Formats printf-style text, and converts UTF-16 to UTF-8, into a buffer of fixed size. The format
 * loop parses each directive into a Spec, fetches its argument and passes both to put_number,
 * put_text or put_wide. These work out the length first, so that padding can go on either side,
 * and write through one Sink. The Sink goes on counting after the buffer is full, which is how the
 * length of the whole output is returned. Terminating the text is left to the two public functions
 * that create a Sink.
 */
#include "formatter.h"

#include <stdint.h>

namespace {

// count is the length of the output so far, not of what is stored, and may grow past size.
struct Sink {
    char* buffer;
    size_t size;
    size_t count;

    void put(char c)
    {
        if (count < size)
            buffer[count] = c;
        count++;
    }
    // A multi-byte character is stored whole or not at all, so that the text
    // never ends in a cut sequence.
    void put_sequence(const char* bytes, unsigned n)
    {
        // Testing size first keeps size - 1 from wrapping when there is no buffer. With size 4 and
        // count 2, a 3-byte character fails as 5 > 3: a NUL goes to position 2 and count becomes
        // 5.
        if (size && count + n <= size - 1) {
            for (unsigned i = 0; i < n; i++)
                buffer[count + i] = bytes[i];
        } else if (count < size) {
            // Ends the text before the dropped character. count then reaches at least size, so
            // nothing later can be stored behind this NUL.
            buffer[count] = '\0';
        }
        count += n;
    }
    // A zero or negative n adds nothing, so callers pass width minus length unchecked.
    void pad(int n)
    {
        for (; n > 0; n--)
            put(' ');
    }
};

struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    // -1 means that none was given, which differs from 0: a zero value printed with precision 0
    // has no digits.
    int precision = -1;
    int length = 0;  // -2 hh, -1 h, 0 int, 1 l, 2 ll
};

// Decimal digits without a 64-bit division: the value's four 16-bit pieces
// are summed into base-10000 groups, and each group is split by multiplying
// with reciprocals that are exact in the ranges the sums stay in.
unsigned decimal_digits(uint64_t v, char* end)
{
    uint32_t p = v & 0xFFFF, q = (v >> 16) & 0xFFFF, r = (v >> 32) & 0xFFFF, s = static_cast<uint32_t>(v >> 48);
    uint32_t groups[5];
    // The factors are the powers of 65536 cut into groups of four decimal digits: 65536 is 6|5536,
    // 2^32 is 42|9496|7296 and 2^48 is 281|4749|7671|0656. Each sum takes one column, lowest
    // first.
    uint64_t x = 656ull * s + 7296ull * r + 5536ull * q + p;
    // Multiplying by 0x346DC5D7 and shifting by 43 divides by 10000. The sums stay below 2^32, so
    // the product fits into 64 bits. For 65536, x is 5536 with carry 0, and the next column gives
    // 6.
    uint64_t carry = (x * 0x346DC5D7) >> 43;
    groups[0] = static_cast<uint32_t>(x - carry * 10000);
    x = carry + 7671ull * s + 9496ull * r + 6ull * q;
    carry = (x * 0x346DC5D7) >> 43;
    groups[1] = static_cast<uint32_t>(x - carry * 10000);
    x = carry + 4749ull * s + 42ull * r;
    carry = (x * 0x346DC5D7) >> 43;
    groups[2] = static_cast<uint32_t>(x - carry * 10000);
    x = carry + 281ull * s;
    carry = (x * 0x346DC5D7) >> 43;
    groups[3] = static_cast<uint32_t>(x - carry * 10000);
    groups[4] = static_cast<uint32_t>(carry);

    char* out = end;
    for (uint32_t g : groups) {
        for (int k = 0; k < 4; k++) {
            // 0xCCD / 2^15 is just above one tenth and exact for groups up to 9999: 5536 gives 553
            // and leaves the digit 6.
            uint32_t tenth = (g * 0xCCD) >> 15;
            *--out = static_cast<char>('0' + (g - tenth * 10));
            g = tenth;
        }
    }
    // All 20 digits have been written, so end needs 20 bytes before it. Leading zeros are only
    // left out of the count, and the value 0 yields a count of 0.
    unsigned n = 20;
    while (n && end[-static_cast<int>(n)] == '0')
        n--;
    return n;
}

// Writes backwards from end, one digit per shift bits, and returns the count. The value 0 gives no
// digits, as in decimal_digits.
unsigned shifted_digits(uint64_t v, unsigned shift, bool upper, char* end)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    unsigned mask = (1u << shift) - 1;
    unsigned n = 0;
    for (; v; v >>= shift) {
        char c = digits[v & mask];
        if (!upper && c >= 'A')
            c |= 0x20;
        end[-static_cast<int>(++n)] = c;
    }
    return n;
}

void put_number(Sink& out, const Spec& spec, char conv, uint64_t value, bool negative)
{
    char digits[20];
    char* end = digits + sizeof digits;
    unsigned n;
    if (conv == 'o')
        n = shifted_digits(value, 3, false, end);
    else if (conv == 'x' || conv == 'X' || conv == 'p')
        n = shifted_digits(value, 4, conv == 'X', end);
    else
        n = decimal_digits(value, end);

    // The minimum number of digits: the default of 1 is what prints 0 as "0", and a pointer gets
    // 16.
    int precision = spec.precision >= 0 ? spec.precision : (conv == 'p' ? 16 : 1);
    if (precision < static_cast<int>(n))
        precision = static_cast<int>(n);
    // The alternate octal form needs a leading zero, added only if the precision supplies none: 8
    // has the digits "10" and becomes "010".
    if (spec.alt && conv == 'o' && precision == static_cast<int>(n))
        precision++;

    char sign = 0;
    if (conv == 'd' || conv == 'i') {
        if (negative)
            sign = '-';
        else if (spec.plus)
            sign = '+';
        else if (spec.space)
            sign = ' ';
    }
    const char* prefix = "";
    if (spec.alt && precision > 0 && (conv == 'x' || conv == 'p'))
        prefix = "0x";
    else if (spec.alt && precision > 0 && conv == 'X')
        prefix = "0X";
    int prefix_len = prefix[0] ? 2 : 0;
    int head = (sign ? 1 : 0) + prefix_len;

    // Zero padding becomes extra precision, which puts the zeros behind the sign and prefix. For
    // -42 with "%05d", head is 1 and precision becomes 4, giving "-0042".
    if (spec.zero && spec.width - head > precision)
        precision = spec.width - head;
    int body = head + precision;
    if (!spec.left)
        out.pad(spec.width - body);
    if (sign)
        out.put(sign);
    for (int i = 0; i < prefix_len; i++)
        out.put(prefix[i]);
    for (int i = static_cast<int>(n); i < precision; i++)
        out.put('0');
    for (unsigned i = n; i > 0; i--)
        out.put(end[-static_cast<int>(i)]);
    if (spec.left)
        out.pad(spec.width - body);
}

bool is_high_surrogate(uint16_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(uint16_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Encodes the character at text[0] (and text[1] for a pair); returns the
// bytes, or 0 when it does not fit into room bytes. *units gets what it used.
unsigned utf8_encode(const char16_t* text, bool has_next, int room, char* bytes, unsigned* units)
{
    uint32_t c = text[0];
    *units = 1;
    if (is_high_surrogate(static_cast<uint16_t>(c))) {
        if (room >= 0 && room <= 3)
            return 0;
        if (has_next && is_low_surrogate(text[1])) {
            // Each half carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
            *units = 2;
        } else {
            // An unpaired surrogate becomes the replacement character. Only one unit is used up,
            // so the following unit is encoded in its own right.
            c = 0xFFFD;
        }
    } else if (is_low_surrogate(static_cast<uint16_t>(c))) {
        c = 0xFFFD;
    }
    unsigned n;
    if (c < 0x80) {
        bytes[0] = static_cast<char>(c);
        n = 1;
    } else if (c < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (c >> 12));
        bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (c >> 18));
        bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
        n = 4;
    }
    // A negative room means no limit. The bytes may already be written when 0 is returned, so the
    // caller's array must hold four whatever the room.
    if (room >= 0 && static_cast<int>(n) > room)
        return 0;
    return n;
}

// A UTF-16 text of count units (or NUL-terminated when count is -1), printed
// as UTF-8 within precision bytes. With out null only the length is measured.
int put_utf16(Sink* out, const char16_t* text, int64_t count, int precision)
{
    int written = 0;
    for (int64_t i = 0; count < 0 ? text[i] != 0 : i < count;) {
        char bytes[4];
        unsigned units;
        // Keeps the look at a second unit inside the counted text or before its NUL.
        bool has_next = count < 0 ? text[i + 1] != 0 : i + 1 < count;
        int room = precision >= 0 ? precision - written : -1;
        unsigned n = utf8_encode(text + i, has_next, room, bytes, &units);
        // Stops at the first character that does not fit; a shorter one after it is not tried.
        if (!n)
            break;
        if (out)
            out->put_sequence(bytes, n);
        written += static_cast<int>(n);
        i += units;
    }
    return written;
}

void put_text(Sink& out, const Spec& spec, const char* text)
{
    int len = 0;
    while (text[len] && (spec.precision < 0 || len < spec.precision))
        len++;
    if (!spec.left)
        out.pad(spec.width - len);
    for (int i = 0; i < len; i++)
        out.put(text[i]);
    if (spec.left)
        out.pad(spec.width - len);
}

void put_wide(Sink& out, const Spec& spec, const char16_t* text, int64_t count)
{
    // A measuring pass without a Sink, since the width counts UTF-8 bytes rather than units. Both
    // passes need the same precision, or the padding would not match the text.
    int len = put_utf16(nullptr, text, count, spec.precision);
    if (!spec.left)
        out.pad(spec.width - len);
    put_utf16(&out, text, count, spec.precision);
    if (spec.left)
        out.pad(spec.width - len);
}

// The next integer argument as its length says, widened to 64 bits:
// sign-extended for signed conversions, zero-extended for the others.
uint64_t integer_argument(va_list* ap, int length, bool is_signed)
{
    // l and ll both read 64 bits, so an argument for either must be that wide.
    if (length > 0)
        return va_arg(*ap, uint64_t);
    // Shorter arguments arrive promoted to int and are cut back here: 0xFF becomes -1 for "%hhd"
    // and 255 for "%hhu".
    unsigned v = va_arg(*ap, unsigned);
    if (length == -2)
        return is_signed ? static_cast<uint64_t>(static_cast<int8_t>(v)) : static_cast<uint8_t>(v);
    if (length == -1)
        return is_signed ? static_cast<uint64_t>(static_cast<int16_t>(v)) : static_cast<uint16_t>(v);
    return is_signed ? static_cast<uint64_t>(static_cast<int32_t>(v)) : v;
}

}  // namespace

extern "C" int OVLAN_LIBC(vsnprintf)(char* buffer, size_t size, const char* format, va_list args)
{
    Sink out{buffer, size, 0};
    va_list ap;
    // Works on a copy, which can be passed on by pointer to integer_argument and leaves the
    // caller's list where it was.
    va_copy(ap, args);
    const char* f = format;
    for (; *f; f++) {
        if (*f != '%') {
            out.put(*f);
            continue;
        }
        if (f[1] == '%') {
            out.put('%');
            f++;
            continue;
        }
        Spec spec;
        for (;;) {
            char c = *++f;
            if (c == '-')
                spec.left = true;
            else if (c == '+')
                spec.plus = true;
            else if (c == ' ')
                spec.space = true;
            else if (c == '#')
                spec.alt = true;
            else if (c == '0')
                spec.zero = true;
            else
                break;
        }
        if (*f == '*') {
            int w = va_arg(ap, int);
            if (w < 0) {
                spec.left = true;
                // Negated as unsigned because negating the smallest int would overflow. That value
                // stays negative and so pads nothing.
                w = static_cast<int>(0u - static_cast<unsigned>(w));
            }
            spec.width = w;
            f++;
        } else {
            unsigned w = 0;
            for (; *f >= '0' && *f <= '9'; f++)
                w = w * 10 + static_cast<unsigned>(*f - '0');
            spec.width = static_cast<int>(w);
        }
        if (*f == '.') {
            f++;
            if (*f == '*') {
                int p = va_arg(ap, int);
                spec.precision = p < 0 ? -1 : p;
                f++;
            } else {
                // A point with no digits after it means precision 0.
                unsigned p = 0;
                for (; *f >= '0' && *f <= '9'; f++)
                    p = p * 10 + static_cast<unsigned>(*f - '0');
                spec.precision = static_cast<int>(p);
            }
        }
        // Left alignment or an explicit precision overrides the 0 flag. put_number relies on this,
        // as it would otherwise raise the precision to fill the width.
        if (spec.left || spec.precision >= 0)
            spec.zero = false;
        if (*f == 'h') {
            spec.length = -1;
            if (*++f == 'h') {
                spec.length = -2;
                f++;
            }
        } else if (*f == 'l') {
            spec.length = 1;
            if (*++f == 'l') {
                spec.length = 2;
                f++;
            }
        }

        char conv = *f;
        switch (conv) {
        case 'd':
        case 'i': {
            int64_t v = static_cast<int64_t>(integer_argument(&ap, spec.length, true));
            // The unsigned negation also holds for the smallest value, whose magnitude 2^63 has no
            // signed form.
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            put_number(out, spec, conv, magnitude, v < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            put_number(out, spec, conv, integer_argument(&ap, spec.length, false), false);
            break;
        case 'p':
            put_number(out, spec, conv, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false);
            break;
        case 'c': {
            int c = va_arg(ap, int);
            if (spec.length > 0) {
                char16_t unit = static_cast<char16_t>(c);
                // The count of 1 makes a NUL unit print as a byte instead of ending the text.
                put_wide(out, spec, &unit, 1);
            } else {
                if (!spec.left)
                    out.pad(spec.width - 1);
                out.put(static_cast<char>(c));
                if (spec.left)
                    out.pad(spec.width - 1);
            }
            break;
        }
        case 's':
            if (spec.length > 0) {
                const char16_t* s = va_arg(ap, const char16_t*);
                if (s)
                    put_wide(out, spec, s, -1);
                else if (spec.precision < 0 || spec.precision > 5)
                    put_text(out, spec, "(null)");
                else
                    put_text(out, spec, "");
            } else {
                const char* s = va_arg(ap, const char*);
                if (s)
                    put_text(out, spec, s);
                else if (spec.precision < 0 || spec.precision > 5)
                    put_text(out, spec, "(null)");
                else
                    put_text(out, spec, "");
            }
            break;
        // Ends the output here, as the size of the unknown argument is not known and later ones
        // could be misread. It also keeps the loop from stepping past the format's NUL.
        default:
            // An unknown conversion, or the format ended inside a directive.
            goto done;
        }
    }
done:
    va_end(ap);
    // The NUL goes behind the text, or into the last byte when the output was cut. With size 0 the
    // buffer is not touched.
    if (size)
        buffer[out.count < size - 1 ? out.count : size - 1] = '\0';
    // A result of size or more tells the caller that the output was cut.
    return static_cast<int>(out.count);
}

extern "C" int OVLAN_LIBC(snprintf)(char* buffer, size_t size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = OVLAN_LIBC(vsnprintf)(buffer, size, format, ap);
    va_end(ap);
    return n;
}

int utf16_to_utf8(char* buffer, size_t size, const char16_t* text, size_t units)
{
    // Without room for the NUL, nothing is stored at all.
    if (!size)
        return 0;
    Sink out{buffer, size, 0};
    // The limit of size - 1 bytes leaves room for the NUL at buffer[n]. A null text gives an empty
    // string.
    int n = text ? put_utf16(&out, text, static_cast<int64_t>(units), static_cast<int>(size - 1)) : 0;
    buffer[n] = '\0';
    return n;
}
