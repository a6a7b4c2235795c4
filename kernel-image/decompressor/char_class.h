#pragma once
// Latin-1 character classes, one bit per class, for the command-line scanners
// and tokenizers of both the decompressor and the EFI stub.
#include <stdint.h>

inline constexpr uint8_t CHAR_UPPER = 0x01;
inline constexpr uint8_t CHAR_LOWER = 0x02;
inline constexpr uint8_t CHAR_DIGIT = 0x04;
inline constexpr uint8_t CHAR_CONTROL = 0x08;
inline constexpr uint8_t CHAR_PUNCT = 0x10;
inline constexpr uint8_t CHAR_SPACE = 0x20;
inline constexpr uint8_t CHAR_HEX_LETTER = 0x40;
inline constexpr uint8_t CHAR_HARD_SPACE = 0x80;

extern const uint8_t char_class_table[256];

inline bool char_is_space(char c)
{
    return (char_class_table[static_cast<uint8_t>(c)] & CHAR_SPACE) != 0;
}

inline bool char_is_xdigit(char c)
{
    return (char_class_table[static_cast<uint8_t>(c)] & (CHAR_DIGIT | CHAR_HEX_LETTER)) != 0;
}
