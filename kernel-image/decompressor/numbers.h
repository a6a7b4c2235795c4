#pragma once
// Number parsers shared by the decompressor, the EFI stub and the zstd library.
#include <stdint.h>

// Base 0 guesses: "0x"/"0X" and a hex digit give 16, a leading 0 gives 8, else 10.
// Wraps modulo 2^64; end (may be null) receives the first unused character.
uint64_t parse_unsigned(const char* text, const char** end, unsigned base);
int64_t parse_signed(const char* text, const char** end, unsigned base);
// A number with an optional K, M, G, T, P or E suffix (powers of 1024).
uint64_t parse_size(const char* text, const char** end);
// 0: nothing to read; 1: a number; 2: a number and a ','; 3: a number and a '-'.
int parse_int_option(char** cursor, int* value);
// ints[0] receives the count, ints[1..n-1] the values ("1-3,7" is 1, 2, 3, 7).
char* parse_int_list(char* text, int n, int* ints);
// 0, -22 for bad text, -34 for a value out of range.
int parse_unsigned_strict(const char* text, unsigned base, unsigned int* result);
int parse_unsigned_long_strict(const char* text, unsigned base, uint64_t* result);

inline constexpr int ERR_INVALID = -22;
inline constexpr int ERR_RANGE = -34;
