#pragma once
// ACPI structures the decompressor reads: the RSDP and the common table header.
#include <stddef.h>
#include <stdint.h>

struct [[gnu::packed]] acpi_rsdp {
    char signature[8];  // "RSD PTR "
    uint8_t checksum;   // over the first 20 bytes
    char oem_id[6];
    uint8_t revision;
    uint32_t rsdt_address;
    uint32_t length;
    uint64_t xsdt_address;
    uint8_t extended_checksum;  // over the first 36 bytes
    uint8_t reserved[3];
};
static_assert(sizeof(acpi_rsdp) == 36);
static_assert(offsetof(acpi_rsdp, revision) == 15);
static_assert(offsetof(acpi_rsdp, rsdt_address) == 16);
static_assert(offsetof(acpi_rsdp, xsdt_address) == 24);

inline constexpr size_t ACPI_RSDP_V1_SIZE = 20;
inline constexpr size_t ACPI_HEADER_SIZE = 36;

struct [[gnu::packed]] acpi_header {
    char signature[4];
    uint32_t length;
};

// The sum of n bytes is 0 modulo 256.
inline bool acpi_checksum_ok(const void* bytes, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(bytes)[i]);
    return sum == 0;
}
