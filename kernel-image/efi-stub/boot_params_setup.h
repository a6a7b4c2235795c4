#pragma once
// Helpers over the boot-parameter block: split addresses and the setup_data list.
#include <stdint.h>

#include <bootproto/boot_params.h>

inline uint64_t join_address(uint32_t low, uint32_t high)
{
    return low | static_cast<uint64_t>(high) << 32;
}

inline uint32_t low32(uint64_t value)
{
    return static_cast<uint32_t>(value);
}

inline uint32_t high32(uint64_t value)
{
    return static_cast<uint32_t>(value >> 32);
}

uint64_t boot_params_cmdline(const boot_params* bp);
void boot_params_set_cmdline(boot_params* bp, uint64_t address);
void boot_params_set_ramdisk(boot_params* bp, uint64_t base, uint64_t size);

// A loader's setup_data list is followed at most this many records far, so
// that a list that leads back to itself ends.
inline constexpr unsigned SETUP_DATA_RECORDS_MAX = 1024;

// The record that ends the list into *last (null for an empty list); false
// when the list does not end within SETUP_DATA_RECORDS_MAX records.
bool setup_data_last(boot_params* bp, setup_data** last);
// Links record (its next set to 0) behind last, or makes it the list head
// when last is null.
void setup_data_link(boot_params* bp, setup_data* last, setup_data* record);
// Appends record at the end of the list; false, with nothing linked, when the
// list has no end.
bool setup_data_append(boot_params* bp, setup_data* record);
