/*
 * Prints stub messages on the firmware's text console. stub_print filters by level, formats into a
 * fixed buffer and passes the text to stub_output_utf8, which converts it to UTF-16 in chunks that
 * stub_output_utf16 hands to the firmware. Once boot services are exited, output is silently
 * dropped.
 */
#include "efi32.h"
#include "firmware.h"
#include "print.h"

#include <efi/protocols/simple_text_output.h>

namespace {

constexpr unsigned CHUNK_UNITS = 132;
// A round starts with at most 125 units and adds at most two, so with the terminator no more than
// 128 of the 132 are used.
constexpr unsigned FLUSH_AT = 126;
constexpr unsigned MESSAGE_SIZE = 256;

int32_t log_level = STUB_LOG_LEVEL_DEFAULT;

// Length of the UTF-8 sequence at text that is accepted as one code point, or
// 0 when its lead byte is to be taken as a Latin-1 character of its own.
unsigned utf8_sequence(const uint8_t* text, uint32_t* code_point)
{
    uint8_t lead = text[0];
    unsigned ones = 0;
    while (ones < 8 && (lead & (0x80 >> ones)))
        ones++;
    // ASCII has no leading one bits and also returns 0; the caller then copies the byte as it is.
    if (ones < 2 || ones > 4)
        return 0;
    uint32_t c = lead & (0x7F >> ones);
    for (unsigned i = 1; i < ones; i++) {
        // A terminator fails this test too, so a cut-off sequence never reads past the end of the
        // text.
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
        c = (c << 6) | (text[i] & 0x3F);
    }
    // Rejects overlong forms: C0 80 decodes to 0, which needs one byte, not two.
    unsigned shortest = c <= 0x7F ? 1 : c <= 0x7FF ? 2 : c <= 0xFFFF ? 3 : 4;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || shortest != ones)
        return 0;
    *code_point = c;
    return ones;
}

}  // namespace

void stub_log_level_set(int32_t level)
{
    log_level = level;
}

void stub_output_utf16(const char16_t* text)
{
    if (boot_services_exited)
        return;
    uint64_t con_out = st_con_out();
    fw::call(FW_FN(con_out, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL32, OutputString),
             reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(con_out), text);
}

void stub_output_utf8(const char* text)
{
    const auto* in = reinterpret_cast<const uint8_t*>(text);
    char16_t chunk[CHUNK_UNITS];
    unsigned pending = 0;
    while (*in) {
        uint32_t c;
        unsigned n = utf8_sequence(in, &c);
        if (n) {
            if (c > 0xFFFF) {
                // For 0x1F600 the pair is 0xD83D 0xDE00.
                chunk[pending++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                chunk[pending++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
            } else {
                chunk[pending++] = static_cast<char16_t>(c);
            }
            in += n;
        } else {
            if (*in == '\n')
                chunk[pending++] = u'\r';
            chunk[pending++] = *in;
            in++;
        }
        if (!*in || pending >= FLUSH_AT) {
            chunk[pending] = 0;
            stub_output_utf16(chunk);
            pending = 0;
        }
    }
}

int stub_print(const char* format, ...)
{
    int level = -1;
    if (format[0] == '\001' && format[1] >= '0' && format[1] <= '7')
        level = format[1] - '0';
    // A message appears only if its level is below log_level; one without a level is always
    // printed.
    if (level >= 0 && log_level <= level)
        return 0;
    if (level >= 0)
        stub_output_utf8("EFI stub: ");
    if (format[0] == '\001' && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c'))
        format += 2;

    char message[MESSAGE_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = OVLAN_LIBC(vsnprintf)(message, sizeof message, format, ap);
    va_end(ap);
    stub_output_utf8(message);
    if (n >= static_cast<int>(MESSAGE_SIZE)) {
        stub_output_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}
