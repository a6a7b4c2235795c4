/*
 * Lays out the firmware's keyboard interface: a caller waits on the key event or polls, then reads
 * one keystroke as a pair of scan code and character. The constants at the end name scan codes to
 * compare with that pair.
 */
#pragma once
// EFI_SIMPLE_TEXT_INPUT_PROTOCOL (the system table's ConIn), located with
// EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID.

#include "efi/guids.h"
#include "efi/types.h"

// A printable key has ScanCode 0 and its character in UnicodeChar; an arrow or function key has
// the reverse. Both fields need checking.
struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);
static_assert(offsetof(EFI_INPUT_KEY, ScanCode) == 0);
static_assert(offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
    // Does not block: with no key pending it returns EFI_NOT_READY.
    EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);
    // An event to pass to WaitForEvent; once it fires, ReadKeyStroke fetches the key.
    EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 0x18);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, Reset) == 0x00);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 0x08);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 0x10);

// Scan codes of keys without a Unicode character.
inline constexpr UINT16 SCAN_NULL = 0x00;
inline constexpr UINT16 SCAN_UP = 0x01;
inline constexpr UINT16 SCAN_DOWN = 0x02;
inline constexpr UINT16 SCAN_RIGHT = 0x03;
inline constexpr UINT16 SCAN_LEFT = 0x04;
inline constexpr UINT16 SCAN_HOME = 0x05;
inline constexpr UINT16 SCAN_END = 0x06;
inline constexpr UINT16 SCAN_INSERT = 0x07;
inline constexpr UINT16 SCAN_DELETE = 0x08;
inline constexpr UINT16 SCAN_PAGE_UP = 0x09;
inline constexpr UINT16 SCAN_PAGE_DOWN = 0x0A;
// F1 to F10 are consecutive, so key n is 0x0A + n: F10 is 0x14.
inline constexpr UINT16 SCAN_F1 = 0x0B;
inline constexpr UINT16 SCAN_F2 = 0x0C;
inline constexpr UINT16 SCAN_F3 = 0x0D;
inline constexpr UINT16 SCAN_F4 = 0x0E;
inline constexpr UINT16 SCAN_F5 = 0x0F;
inline constexpr UINT16 SCAN_F6 = 0x10;
inline constexpr UINT16 SCAN_F7 = 0x11;
inline constexpr UINT16 SCAN_F8 = 0x12;
inline constexpr UINT16 SCAN_F9 = 0x13;
inline constexpr UINT16 SCAN_F10 = 0x14;
// Not consecutive with F10: 0x15 and 0x16 lie between them.
inline constexpr UINT16 SCAN_ESC = 0x17;
