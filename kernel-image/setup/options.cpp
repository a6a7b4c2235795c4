#include "options.h"

#include "machine.h"
#include "setup_state.h"

namespace {

constexpr uint32_t CMDLINE_LIMIT = 0x100000;

// The command line as a segment and the offset of its first byte; a scan
// ends at a NUL or where the offset reaches the end of the segment.
struct cmdline_cursor {
    uint16_t seg;
    uint32_t off;
    bool readable;

    cmdline_cursor()
    {
        uint32_t ptr = setup_boot_params.hdr.cmd_line_ptr;
        readable = ptr != 0 && ptr < CMDLINE_LIMIT;
        seg = static_cast<uint16_t>(ptr >> 4);
        off = ptr & 0xF;
    }
    // The byte at the cursor, 0 at the end of the segment.
    char peek() const
    {
        return off < 0x10000 ? static_cast<char>(rm::far_read8(seg, static_cast<uint16_t>(off))) : 0;
    }
};

bool is_separator(char c)
{
    return static_cast<uint8_t>(c) <= 0x20;
}

// Compares the bytes at the cursor with name; on a match the cursor stands behind them.
bool match_name(cmdline_cursor* c, const char* name)
{
    cmdline_cursor at = *c;
    for (; *name; name++, at.off++)
        if (at.peek() != *name)
            return false;
    *c = at;
    return true;
}

void skip_word(cmdline_cursor* c)
{
    while (!is_separator(c->peek()))
        c->off++;
}

void skip_separators(cmdline_cursor* c)
{
    while (c->peek() != 0 && is_separator(c->peek()))
        c->off++;
}

}  // namespace

int option_value(const char* name, char* buffer, int size)
{
    cmdline_cursor c;
    if (!c.readable)
        return -1;
    int len = -1, stored = 0;
    for (skip_separators(&c); c.peek() != 0; skip_separators(&c)) {
        if (!match_name(&c, name) || c.peek() != '=') {
            skip_word(&c);
            continue;
        }
        c.off++;
        len = stored = 0;
        for (char ch; !is_separator(ch = c.peek()); c.off++, len++)
            if (stored < size - 1)
                buffer[stored++] = ch;
    }
    if (size > 0)
        buffer[stored] = 0;
    return len;
}

int flag_position(const char* name)
{
    cmdline_cursor c;
    if (!c.readable)
        return 0;
    uint32_t first = c.off;
    for (skip_separators(&c); c.peek() != 0; skip_separators(&c)) {
        uint32_t word = c.off;
        if (match_name(&c, name) && is_separator(c.peek()))
            return static_cast<int>(word - first + 1);
        skip_word(&c);
    }
    return 0;
}

uint64_t setup_parse_number(const char* text, const char** end, unsigned base)
{
    auto hex_digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = static_cast<char>(c | 0x20);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    };
    bool hex_prefix = text[0] == '0' && (text[1] | 0x20) == 'x' && hex_digit(text[2]) < 16;
    if (base == 0) {
        base = 10;
        if (text[0] == '0')
            base = 8;
        if (hex_prefix) {
            base = 16;
            text += 2;
        }
    } else if (base == 16 && text[0] == '0' && (text[1] | 0x20) == 'x') {
        text += 2;
    }
    uint64_t result = 0;
    for (int d; (d = hex_digit(*text)) < static_cast<int>(base); text++)
        result = result * base + static_cast<unsigned>(d);
    if (end)
        *end = text;
    return result;
}
