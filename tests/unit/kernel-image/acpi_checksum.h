#pragma once
// ACPI tables for host tests: the checksum byte at `field` set so that the first n bytes
// sum to 0 modulo 256.
#include <stddef.h>
#include <stdint.h>

inline void acpi_checksum_fix(uint8_t* bytes, size_t n, size_t field)
{
    bytes[field] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    bytes[field] = static_cast<uint8_t>(-sum);
}
