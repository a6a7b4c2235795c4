// The grammar of "video=efifb:...": mode=N, WxH[-rgb|-bgr|-D], auto, list.
#include "../decompressor/numbers.h"
#include "../decompressor/text_match.h"
#include "graphics.h"

namespace {

// A token must end at a comma or at the end of the option, so "mode=3x" is refused rather than
// read as 3.
bool token_ends(const char* at)
{
    return *at == '\0' || *at == ',';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// "mode=" and a number in any base the parser detects.
bool parse_mode(const char* token, efifb_request* out)
{
    if (!text_starts_with(token, "mode="))
        return false;
    const char* digits = token + 5;
    const char* end;
    uint64_t mode = parse_unsigned(digits, &end, 0);
    // If end is still at digits, no number was read.
    if (end == digits || !token_ends(end))
        return false;
    *out = {};
    out->kind = EFIFB_REQUEST_MODE;
    out->mode = static_cast<uint32_t>(mode);
    return true;
}

// WxH, optionally followed by -rgb, -bgr or -D (a decimal depth).
bool parse_resolution(const char* token, efifb_request* out)
{
    if (!is_digit(*token))
        return false;
    const char* at;
    uint64_t width = parse_unsigned(token, &at, 10);
    // at[1] may be read because *at is an x, not the terminator; "800x" fails here.
    if (*at != 'x' || !is_digit(at[1]))
        return false;
    uint64_t height = parse_unsigned(at + 1, &at, 10);
    // -1 and 0 stand for no format and no depth given: "1024x768-32" yields depth 32 and format
    // -1.
    int32_t format = -1;
    uint64_t depth = 0;
    if (*at == '-') {
        at++;
        if (text_starts_with(at, "rgb")) {
            format = PixelRedGreenBlueReserved8BitPerColor;
            at += 3;
        } else if (text_starts_with(at, "bgr")) {
            format = PixelBlueGreenRedReserved8BitPerColor;
            at += 3;
        } else if (is_digit(*at)) {
            depth = parse_unsigned(at, &at, 10);
        } else {
            return false;
        }
    }
    if (!token_ends(at))
        return false;
    *out = {};
    out->kind = EFIFB_REQUEST_RESOLUTION;
    out->width = static_cast<uint32_t>(width);
    out->height = static_cast<uint32_t>(height);
    out->pixel_format = format;
    out->depth = static_cast<uint8_t>(depth);
    return true;
}

bool parse_word(const char* token, const char* word, efifb_request_kind kind, efifb_request* out)
{
    // The length limit of 8 covers both words passed in. "automatic" starts with "auto" but does
    // not end there, so it is refused.
    if (!text_starts_with(token, word) || !token_ends(token + text_length_within(word, 8)))
        return false;
    *out = {};
    out->kind = kind;
    return true;
}

}  // namespace

// Goes through the comma-separated tokens; the last one understood wins, so "mode=2,list" asks for
// the list. Unknown tokens are skipped, and without a valid one *request stays as the caller set
// it.
void efifb_option_parse(const char* option, efifb_request* request)
{
    for (const char* token = option; *token;) {
        efifb_request parsed;
        // The parsers write to parsed only on success, so it is never copied while unset.
        if (parse_mode(token, &parsed) || parse_resolution(token, &parsed) ||
            parse_word(token, "auto", EFIFB_REQUEST_AUTO, &parsed) ||
            parse_word(token, "list", EFIFB_REQUEST_LIST, &parsed))
            *request = parsed;
        while (*token && *token != ',')
            token++;
        if (*token == ',')
            token++;
    }
}
