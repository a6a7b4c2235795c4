/*
 * Turns a printf-style format and its arguments into UTF-16 text, either printed on the firmware
 * console or returned as a pool string. The main loop splits the format into literal runs,
 * newlines and conversions, and each of them appends to one shared context holding the format
 * position, the argument list and the output buffer. Output starts in a fixed stack buffer and
 * moves to pool memory once it outgrows that. Each writer reserves its room before storing units,
 * so ST and BS must be set before formatting.
 */
#include "boot/efi-printf.h"

#include <stdint.h>

#include "boot/efi-globals.h"
#include "boot/efi-string.h"
#include "boot/assert.h"
#include "boot/util.h"
#include "efi/protocols/simple_text_output.h"

namespace {

constexpr size_t STACK_BUFFER_UNITS = 128;

// The state of one formatting call. Since buf may point into the struct's own stack_buf, the
// context is passed by pointer; a copy would still refer to the original's buffer.
struct FormatContext {
    const char* format;
    char16_t stack_buf[STACK_BUFFER_UNITS];
    char16_t* buf;
    size_t n;      // units written
    size_t n_buf;  // capacity in units
    EFI_STATUS status;
    // Kept here so that the helpers advance one list through the context pointer; a va_list passed
    // by value would be indeterminate in the caller afterwards.
    va_list ap;
};

// One conversion, cleared before each.
struct SpecifierContext {
    unsigned width;
    // For strings the largest number of units taken, for numbers the smallest number of digits. It
    // counts only when have_precision is set, because 0 is a meaningful value.
    unsigned precision;
    bool have_precision;
    bool pad_zero;
    bool align_left;
    bool alternative_form;
    bool long_arg;  // l, ll, j, t, z: 64 bits
    // When both string pointers are set, str8 wins; the "(null)" fallback relies on that.
    const char* str8;
    const char16_t* str16;
    bool is_signed;
    bool lowercase;
    uint8_t base;
    char sign_pad;  // ' ', '+' or none
};

// Tells whether buf is still the array inside the context, which must never be given to FreePool.
bool is_in_stack_buffer(const FormatContext* ctx)
{
    return ctx->buf == ctx->stack_buf;
}

// Makes room for need more units, keeping one unit free for the final NUL.
void grow_buf(FormatContext* ctx, size_t need)
{
    ASSERT(INC_SAFE(&need, ctx->n));
    // Strictly less keeps the NUL's unit free: with 120 units written, 7 more fit into 128, while
    // 8 more make 128 and move the text to a buffer of 256.
    if (need < ctx->n_buf)
        return;

    size_t size = need, n = 2;
    ASSERT(MUL_ASSIGN_SAFE(&size, n));
    char16_t* new_buf = xnew_array<char16_t>(size);
    mem_copy(new_buf, ctx->buf, ctx->n * sizeof(char16_t));
    if (!is_in_stack_buffer(ctx))
        BS->FreePool(ctx->buf);
    ctx->buf = new_buf;
    ctx->n_buf = size;
}

// 8-bit text is widened with sign extension, so bytes 0x80..0xFF become 0xFF80..0xFFFF.
char16_t widen(char c)
{
    return static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(c)));
}

void push_blanks(FormatContext* ctx, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ctx->buf[ctx->n++] = u' ';
}

// Writes len units of sp's string, padded with blanks to the width.
void push_units(FormatContext* ctx, const SpecifierContext* sp, size_t len)
{
    // The comparison comes first because the subtraction is unsigned: a text longer than the width
    // gets no blanks instead of a huge count.
    size_t pad = sp->width > len ? sp->width - len : 0;

    grow_buf(ctx, len + pad);
    if (!sp->align_left)
        push_blanks(ctx, pad);
    for (size_t i = 0; i < len; i++)
        ctx->buf[ctx->n++] = sp->str8 ? widen(sp->str8[i]) : sp->str16[i];
    if (sp->align_left)
        push_blanks(ctx, pad);
}

void push_str(FormatContext* ctx, const SpecifierContext* sp)
{
    // The precision bounds the length scan too, so "%.*s" can print a piece of text that has no
    // NUL within that many units.
    size_t limit = sp->have_precision ? sp->precision : SIZE_MAX;
    push_units(ctx, sp, sp->str8 ? strnlen8(sp->str8, limit) : strnlen16(sp->str16, limit));
}

// Lays a number out as blanks, sign, "0x" prefix, zeros and digits, with the blanks last when
// left-aligned. The full length is worked out first, so the buffer grows at most once.
void push_num(FormatContext* ctx, const SpecifierContext* sp, uint64_t u)
{
    ASSERT(IN_SET(sp->base, 10, 16));

    unsigned precision = sp->have_precision ? sp->precision : 1;
    // As in C, zero with an explicit precision of 0 has no digits; here the width is dropped with
    // them.
    if (u == 0 && precision == 0)
        return;

    char16_t sign = 0;
    if (sp->is_signed && static_cast<int64_t>(u) < 0) {
        sign = u'-';
        u = ~u + 1;  // the magnitude, the most negative value included
    } else if (sp->sign_pad)
        sign = static_cast<char16_t>(sp->sign_pad);

    const char* digit_set = sp->lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
    char16_t digits[64];
    size_t n_digits = 0;
    // Digits come out lowest first and are written back in reverse below. Running the body at
    // least once gives zero its "0", and 64 entries are ample for the 20 decimal digits a 64-bit
    // value can have.
    do {
        digits[n_digits++] = static_cast<char16_t>(digit_set[u % sp->base]);
        u /= sp->base;
    } while (u > 0);

    size_t prefix_len = (sign ? 1 : 0) + (sp->alternative_form ? 2 : 0);
    size_t body = (precision > n_digits ? precision : n_digits) + prefix_len;
    // Zero padding widens the number itself instead of adding blanks, so the zeros land between
    // sign and digits. For "%05d" and -42 the body is 3, becomes 5, and the result is "-0042".
    if (sp->pad_zero && sp->width > body)
        body = sp->width;
    size_t blanks = !sp->pad_zero && sp->width > body ? sp->width - body : 0;

    grow_buf(ctx, body + blanks);
    if (!sp->align_left)
        push_blanks(ctx, blanks);
    if (sign)
        ctx->buf[ctx->n++] = sign;
    if (sp->alternative_form) {
        ctx->buf[ctx->n++] = u'0';
        ctx->buf[ctx->n++] = sp->lowercase ? u'x' : u'X';
    }
    for (size_t i = prefix_len + n_digits; i < body; i++)
        ctx->buf[ctx->n++] = u'0';
    while (n_digits > 0)
        ctx->buf[ctx->n++] = digits[--n_digits];
    if (sp->align_left)
        push_blanks(ctx, blanks);
}

// Reads a decimal number at *p; numbers above INT32_MAX are programming errors.
unsigned parse_number(const char** p)
{
    uint64_t v = 0;
    while (**p >= '0' && **p <= '9') {
        v = v * 10 + static_cast<unsigned>(**p - '0');
        // Checking after each digit also keeps the 64-bit sum from overflowing, however long the
        // digit string is.
        if (v > INT32_MAX)
            ASSERT_NOT_REACHED();
        (*p)++;
    }
    return static_cast<unsigned>(v);
}

// Prints a value as lowercase hexadecimal with "0x", overriding the precision but keeping the
// width. Precision 0 would print nothing for zero, but neither caller passes zero: a null pointer
// and a success status are printed as text.
void push_pointer_like(FormatContext* ctx, SpecifierContext* sp, uint64_t value)
{
    sp->alternative_form = true;
    sp->lowercase = true;
    sp->base = 16;
    sp->have_precision = true;
    sp->precision = 0;
    push_num(ctx, sp, value);
}

// One conversion starting after its '%'; leaves ctx->format after the conversion character.
void handle_format_specifier(FormatContext* ctx)
{
    SpecifierContext sp{};
    bool in_precision = false;

    for (;;) {
        char c = *ctx->format++;
        switch (c) {
        case ' ':
        case '+':
            sp.sign_pad = c;
            continue;
        case '#':
            sp.alternative_form = true;
            continue;
        case '-':
            sp.align_left = true;
            continue;
        case '0':
            // A zero before the precision is a flag only where no number has begun: "%08x" sets
            // the flag and then width 8, while the zero of "%10d" is consumed by parse_number.
            // After the dot it is an ordinary digit.
            if (!in_precision) {
                sp.pad_zero = true;
                continue;
            }
            [[fallthrough]];
        case '1' ... '9': {
            // Steps back because the first digit was already consumed and parse_number needs to
            // see it.
            ctx->format--;
            unsigned v = parse_number(&ctx->format);
            if (in_precision) {
                sp.precision = v;
                sp.have_precision = true;
            } else
                sp.width = v;
            continue;
        }
        case '*': {
            int i = va_arg(ctx->ap, int);
            if (in_precision) {
                // A negative precision argument counts as none given, as in C.
                if (i >= 0) {
                    sp.precision = static_cast<unsigned>(i);
                    sp.have_precision = true;
                }
            } else if (i < 0) {
                sp.align_left = true;
                // Negating in unsigned arithmetic stays defined even for INT_MIN, whose magnitude
                // does not fit an int.
                sp.width = 0u - static_cast<unsigned>(i);
            } else
                sp.width = static_cast<unsigned>(i);
            continue;
        }
        case '.':
            in_precision = true;
            continue;
        case 'h':
            // Arguments narrower than int arrive promoted to int, so this modifier does not change
            // how they are read.
            continue;
        case 'l':
        case 'j':
        case 't':
        case 'z':
            sp.long_arg = true;
            continue;

        case '%':
            sp.str8 = "%";
            push_str(ctx, &sp);
            return;
        case 'c': {
            // Exactly one unit, even a NUL.
            char16_t unit = static_cast<char16_t>(va_arg(ctx->ap, int));
            sp.str16 = &unit;
            // Calls push_units directly because push_str would measure the text up to a NUL and
            // print nothing for that character.
            push_units(ctx, &sp, 1);
            return;
        }
        case 's':
            if (sp.long_arg) {
                sp.str16 = va_arg(ctx->ap, const char16_t*);
                if (!sp.str16)
                    sp.str8 = "(null)";
            } else {
                sp.str8 = va_arg(ctx->ap, const char*);
                if (!sp.str8)
                    sp.str8 = "(null)";
            }
            push_str(ctx, &sp);
            return;
        case 'd':
        case 'i':
            sp.is_signed = true;
            sp.base = 10;
            // An int is sign-extended to 64 bits first, so that push_num recognises a negative
            // value by its top bit.
            push_num(ctx, &sp,
                     sp.long_arg ? static_cast<uint64_t>(va_arg(ctx->ap, int64_t))
                                 : static_cast<uint64_t>(static_cast<int64_t>(va_arg(ctx->ap, int))));
            return;
        case 'u':
        case 'x':
        case 'X':
            sp.base = c == 'u' ? 10 : 16;
            sp.lowercase = c == 'x';
            push_num(ctx, &sp, sp.long_arg ? va_arg(ctx->ap, uint64_t) : va_arg(ctx->ap, unsigned));
            return;
        case 'p': {
            const void* p = va_arg(ctx->ap, const void*);
            if (!p) {
                sp.str8 = "(null)";
                push_str(ctx, &sp);
            } else
                push_pointer_like(ctx, &sp, reinterpret_cast<uintptr_t>(p));
            return;
        }
        case 'm':
            // Takes no argument: it prints the status given to the whole call, as text when its
            // code is in the tables and in hexadecimal otherwise.
            sp.str8 = efi_status_to_string(ctx->status);
            if (sp.str8)
                push_str(ctx, &sp);
            else
                push_pointer_like(ctx, &sp, ctx->status);
            return;
        default:
            // An unknown conversion is a programming error, and so is a format that ends right
            // after '%', where c is the NUL.
            ASSERT_NOT_REACHED();
        }
    }
}

// Copies text up to the next '%', newline or end, leaving that character for the main loop.
// Measuring the run first needs just one capacity check.
void push_literal_run(FormatContext* ctx)
{
    size_t len = 0;
    while (ctx->format[len] && ctx->format[len] != '%' && ctx->format[len] != '\n')
        len++;
    grow_buf(ctx, len);
    for (size_t i = 0; i < len; i++)
        ctx->buf[ctx->n++] = widen(ctx->format[i]);
    ctx->format += len;
}

}  // namespace

// Looks the status up by code: the error bit selects the table and the remaining bits are the
// index, so the order of entries matters. EFI_NOT_FOUND is the error bit plus 14 and gives "Not
// found". Codes beyond a table give null, which callers must handle.
const char* efi_status_to_string(EFI_STATUS status)
{
    static const char* const warnings[] = {
        "Success", "Unknown glyph", "Delete failure", "Write failure",
        "Buffer too small", "Stale data", "File system", "Reset required",
    };
    static const char* const errors[] = {
        "Error",          "Load error",       "Invalid parameter",   "Unsupported",
        "Bad buffer size", "Buffer too small", "Not ready",           "Device error",
        "Write protected", "Out of resources", "Volume corrupt",      "Volume full",
        "No media",       "Media changed",    "Not found",           "Access denied",
        "No response",    "No mapping",       "Time out",            "Not started",
        "Already started", "Aborted",         "ICMP error",          "TFTP error",
        "Protocol error", "Incompatible version", "Security violation", "CRC error",
        "End of media",   "Reserved (29)",    "Reserved (30)",       "End of file",
        "Invalid language", "Compromised data", "IP address conflict", "HTTP error",
    };
    if (!EFI_ERROR(status))
        return status < sizeof(warnings) / sizeof(warnings[0]) ? warnings[status] : nullptr;
    EFI_STATUS code = status & ~EFI_ERROR_BIT;
    return code < sizeof(errors) / sizeof(errors[0]) ? errors[code] : nullptr;
}

// With allocate set, the caller owns the returned pool string; otherwise the text goes to the
// console and the result is null. The caller's ap is copied, so it is left for the caller to end.
char16_t* printf_internal(EFI_STATUS status, const char* format, va_list ap, bool allocate)
{
    ASSERT(format);

    FormatContext ctx;
    ctx.format = format;
    ctx.buf = ctx.stack_buf;
    ctx.n = 0;
    ctx.n_buf = STACK_BUFFER_UNITS;
    ctx.status = status;
    va_copy(ctx.ap, ap);

    while (*ctx.format) {
        if (*ctx.format == '%') {
            ctx.format++;
            handle_format_specifier(&ctx);
        } else if (*ctx.format == '\n') {
            ctx.format++;
            grow_buf(&ctx, 2);
            // The console needs a carriage return to go back to the first column. Only newlines in
            // the format are expanded, not those inside string arguments.
            ctx.buf[ctx.n++] = u'\r';
            ctx.buf[ctx.n++] = u'\n';
        } else
            push_literal_run(&ctx);
    }
    va_end(ctx.ap);

    // Holds because grow_buf always leaves one unit spare, which the NUL now takes.
    ASSERT(ctx.n < ctx.n_buf);
    ctx.buf[ctx.n++] = u'\0';

    if (!allocate) {
        ST->ConOut->OutputString(ST->ConOut, ctx.buf);
        if (!is_in_stack_buffer(&ctx))
            BS->FreePool(ctx.buf);
        return nullptr;
    }
    // A pool buffer is handed over as it is, possibly larger than the text; text still on the
    // stack has to be copied, since that array ends with this call.
    if (!is_in_stack_buffer(&ctx))
        return ctx.buf;
    char16_t* copy = xnew_array<char16_t>(ctx.n);
    mem_copy(copy, ctx.buf, ctx.n * sizeof(char16_t));
    return copy;
}

char16_t* str16_printf_alloc(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // No status is involved here, so "%m" in such a format would print "Success".
    char16_t* s = printf_internal(EFI_SUCCESS, format, ap, true);
    va_end(ap);
    return s;
}
