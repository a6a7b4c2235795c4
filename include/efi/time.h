/*
 * Fixes the memory layout of the date-and-time record and of the clock-capability record that the
 * firmware fills in; the static assertions stop the build if a field moves or a record changes
 * size.
 */
#pragma once
// Calendar time as the runtime services report it.

#include "efi/types.h"

struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    // Named padding: it brings Nanosecond to offset 8, a multiple of its 4-byte alignment.
    UINT8 Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 0x10);
static_assert(offsetof(EFI_TIME, Year) == 0x00);
static_assert(offsetof(EFI_TIME, Month) == 0x02);
static_assert(offsetof(EFI_TIME, Day) == 0x03);
static_assert(offsetof(EFI_TIME, Hour) == 0x04);
static_assert(offsetof(EFI_TIME, Minute) == 0x05);
static_assert(offsetof(EFI_TIME, Second) == 0x06);
static_assert(offsetof(EFI_TIME, Pad1) == 0x07);
static_assert(offsetof(EFI_TIME, Nanosecond) == 0x08);
static_assert(offsetof(EFI_TIME, TimeZone) == 0x0C);
static_assert(offsetof(EFI_TIME, Daylight) == 0x0E);
static_assert(offsetof(EFI_TIME, Pad2) == 0x0F);

// 2047 minutes is more than a day's 1440, so it cannot be mistaken for a real offset.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;
// The Daylight values are separate bits, to be tested with a mask.
inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01;
inline constexpr UINT8 EFI_TIME_IN_DAYLIGHT = 0x02;

struct EFI_TIME_CAPABILITIES {
    UINT32 Resolution;
    UINT32 Accuracy;
    BOOLEAN SetsToZero;
};
// Nine bytes of fields, rounded up to 12 by the UINT32 alignment.
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 0x0C);
static_assert(offsetof(EFI_TIME_CAPABILITIES, Resolution) == 0x00);
static_assert(offsetof(EFI_TIME_CAPABILITIES, Accuracy) == 0x04);
static_assert(offsetof(EFI_TIME_CAPABILITIES, SetsToZero) == 0x08);
