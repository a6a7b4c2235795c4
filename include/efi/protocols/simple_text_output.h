/*
 * Lays out the firmware's text console: functions that print, choose a text mode, set colours and
 * move the cursor, plus a pointer to the state those calls change. Callers read that state and
 * alter it through the functions. The colour constants and the helper at the end build the single
 * value that SetAttribute takes, with foreground in the low four bits and background above it.
 */
#pragma once
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (the system table's ConOut and StdErr), located with
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID.

#include "efi/guids.h"
#include "efi/types.h"

// Current console state, kept by the firmware; treat it as read-only and change it through the
// protocol's functions.
struct SIMPLE_TEXT_OUTPUT_MODE {
    // Mode numbers run from 0 to MaxMode - 1. These fields are signed, while the functions take
    // UINTN, so a comparison between them mixes signedness.
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    // One byte at 0x14; three bytes of padding bring the structure to 0x18.
    BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 0x18);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, MaxMode) == 0x00);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, Mode) == 0x04);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, Attribute) == 0x08);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorColumn) == 0x0C);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorRow) == 0x10);
static_assert(offsetof(SIMPLE_TEXT_OUTPUT_MODE, CursorVisible) == 0x14);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
    // String is NUL-terminated CHAR16 text. A line feed only moves down a row, so a new line at
    // the left edge needs a carriage return as well.
    EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
    // Checks whether the device can show the characters, without printing them.
    EFI_STATUS(EFIAPI* TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
    // Returns the size in characters, not pixels. A number below MaxMode may still be unsupported,
    // so the status must be checked before Columns and Rows are used.
    EFI_STATUS(EFIAPI* QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns,
                                  UINTN* Rows);
    // Success also clears the screen and puts the cursor at column 0, row 0.
    EFI_STATUS(EFIAPI* SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
    // Affects text printed afterwards and later clears; characters already on the screen keep
    // their colours.
    EFI_STATUS(EFIAPI* SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
    EFI_STATUS(EFIAPI* ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
    EFI_STATUS(EFIAPI* SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row);
    EFI_STATUS(EFIAPI* EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);
    SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 0x50);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Reset) == 0x00);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x08);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, TestString) == 0x10);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, QueryMode) == 0x18);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetMode) == 0x20);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 0x28);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen) == 0x30);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 0x38);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 0x40);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 0x48);

// Text attributes for SetAttribute: a foreground colour OR-ed with a background colour.
inline constexpr UINTN EFI_BLACK = 0x00;
inline constexpr UINTN EFI_BLUE = 0x01;
inline constexpr UINTN EFI_GREEN = 0x02;
inline constexpr UINTN EFI_CYAN = 0x03;
inline constexpr UINTN EFI_RED = 0x04;
inline constexpr UINTN EFI_MAGENTA = 0x05;
inline constexpr UINTN EFI_BROWN = 0x06;
inline constexpr UINTN EFI_LIGHTGRAY = 0x07;
// The intensity bit, equal in value to EFI_DARKGRAY. OR-ing it in turns a dark colour into its
// light form: EFI_BLUE 0x01 | 0x08 is EFI_LIGHTBLUE 0x09.
inline constexpr UINTN EFI_BRIGHT = 0x08;
inline constexpr UINTN EFI_DARKGRAY = 0x08;
inline constexpr UINTN EFI_LIGHTBLUE = 0x09;
inline constexpr UINTN EFI_LIGHTGREEN = 0x0A;
inline constexpr UINTN EFI_LIGHTCYAN = 0x0B;
inline constexpr UINTN EFI_LIGHTRED = 0x0C;
inline constexpr UINTN EFI_LIGHTMAGENTA = 0x0D;
inline constexpr UINTN EFI_YELLOW = 0x0E;
inline constexpr UINTN EFI_WHITE = 0x0F;

// Background values are already shifted into bits 4 to 6, so they are OR-ed directly with a
// foreground. There are just eight, with no bright forms.
inline constexpr UINTN EFI_BACKGROUND_BLACK = 0x00;
inline constexpr UINTN EFI_BACKGROUND_BLUE = 0x10;
inline constexpr UINTN EFI_BACKGROUND_GREEN = 0x20;
inline constexpr UINTN EFI_BACKGROUND_CYAN = 0x30;
inline constexpr UINTN EFI_BACKGROUND_RED = 0x40;
inline constexpr UINTN EFI_BACKGROUND_MAGENTA = 0x50;
inline constexpr UINTN EFI_BACKGROUND_BROWN = 0x60;
inline constexpr UINTN EFI_BACKGROUND_LIGHTGRAY = 0x70;

// Takes background as a plain colour from 0x00 to 0x07 and does the shift itself: EFI_WHITE on
// EFI_BLUE gives 0x0F | 0x10 = 0x1F. An EFI_BACKGROUND_ constant must not be passed, as it would
// be shifted twice: 0x10 would become 0x100.
constexpr UINTN EFI_TEXT_ATTR(UINTN foreground, UINTN background) {
    return foreground | (background << 4);
}
