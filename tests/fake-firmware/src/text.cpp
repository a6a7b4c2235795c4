/*
 * Converts between UTF-8 and UTF-16 and renders firmware values as readable text for messages.
 * Both conversions go through whole code points, joining or splitting surrogate pairs on the way.
 * The remaining helpers measure possibly unterminated strings and compare names without regard to
 * case.
 */
#include "fake_firmware/text.h"

#include <stdio.h>

#include "efi/status.h"

namespace fake_firmware {

namespace {

// Splits the code point into groups of six bits, lowest group last, behind a lead byte that tells
// the length. U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC and U+1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char16_t fold(char16_t c) {
    // Covers ASCII and the Latin-1 letters, whose capitals lie 0x20 lower: 0xE9 becomes 0xC9. 0xF7
    // is the division sign and would turn into the multiplication sign; 0xFF is left alone because
    // its capital lies outside Latin-1.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return static_cast<char16_t>(c - 0x20);
    return c;
}

}  // namespace

std::string to_utf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // increment skips the low half, which has been used up.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // An unpaired surrogate has no valid UTF-8 form, so it becomes the replacement
            // character.
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            n = 3;
        } else {
            c = b & 0x07;
            n = 4;
        }
        // A sequence cut off by the end of the text yields one replacement character and ends the
        // conversion, so the loop below never reads past the view.
        if (i + n > text.size()) {
            out += u'\uFFFD';
            break;
        }
        for (size_t k = 1; k < n; k++)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        if (c >= 0x10000) {
            // The reverse of the pairing in to_utf8: 0x1F600 leaves 0xF600, which splits into D83D
            // and DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Returns limit when no NUL was found, which is how a caller can tell an unterminated string from
// a complete one.
size_t bounded_length16(const CHAR16* text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n] != 0)
        n++;
    return n;
}

std::string status_name(EFI_STATUS status) {
    // Indexed by the status code without its error bit, so the order matters and unassigned codes
    // need their nullptr. Those codes, like any beyond the table, are printed in hexadecimal.
    static const char* const errors[] = {
        "EFI_SUCCESS",          "EFI_LOAD_ERROR",         "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
        "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL",   "EFI_NOT_READY",         "EFI_DEVICE_ERROR",
        "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES",   "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",
        "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",      "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
        "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",         "EFI_TIMEOUT",           "EFI_NOT_STARTED",
        "EFI_ALREADY_STARTED",  "EFI_ABORTED",            "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",
        "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
        "EFI_END_OF_MEDIA",     nullptr,                  nullptr,                 "EFI_END_OF_FILE",
    };
    static const char* const warnings[] = {
        "EFI_SUCCESS",          "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE", "EFI_WARN_WRITE_FAILURE",
        "EFI_WARN_BUFFER_TOO_SMALL", "EFI_WARN_STALE_DATA", "EFI_WARN_FILE_SYSTEM", "EFI_WARN_RESET_REQUIRED",
    };
    UINT64 code = status & ~EFI_ERROR_BIT;
    if (EFI_ERROR(status) && code > 0 && code < sizeof(errors) / sizeof(errors[0]) && errors[code])
        return errors[code];
    if (!EFI_ERROR(status) && code < sizeof(warnings) / sizeof(warnings[0]))
        return warnings[code];
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%016llx", static_cast<unsigned long long>(status));
    return buf;
}

// The first three fields are printed as numbers and Data4 byte by byte. The text takes 36
// characters plus the NUL.
std::string guid_text(const EFI_GUID& g) {
    char buf[40];
    snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

bool equal_ignoring_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

}  // namespace fake_firmware
