/*
 * Declares a table of three firmware calls around one screen-mode enumeration. GetMode reports the
 * mode through a pointer and SetMode takes it by value, so a caller can read the current mode and
 * switch only when it differs.
 */
#pragma once
// The EFI 1.1 console-control protocol (EFI_CONSOLE_CONTROL_PROTOCOL_GUID), which some
// firmware still uses to switch its console between text and graphics.

#include "efi/guids.h"
#include "efi/types.h"

enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
    EfiConsoleControlScreenText = 0,
    EfiConsoleControlScreenGraphics = 1,
    // Marks the end of the range and is not a mode to pass to SetMode.
    EfiConsoleControlScreenMaxValue = 2,
};
// Fixes the width because GetMode writes through a pointer to this type; a narrower enumeration
// would let the firmware write past the variable.
static_assert(sizeof(EFI_CONSOLE_CONTROL_SCREEN_MODE) == 4);

struct EFI_CONSOLE_CONTROL_PROTOCOL {
    EFI_STATUS(EFIAPI* GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL* This, EFI_CONSOLE_CONTROL_SCREEN_MODE* Mode,
                                BOOLEAN* GopUgaExists, BOOLEAN* StdInLocked);
    EFI_STATUS(EFIAPI* SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL* This, EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);
    EFI_STATUS(EFIAPI* LockStdIn)(EFI_CONSOLE_CONTROL_PROTOCOL* This, const CHAR16* Password);
};
static_assert(sizeof(EFI_CONSOLE_CONTROL_PROTOCOL) == 0x18);
static_assert(offsetof(EFI_CONSOLE_CONTROL_PROTOCOL, GetMode) == 0x00);
static_assert(offsetof(EFI_CONSOLE_CONTROL_PROTOCOL, SetMode) == 0x08);
static_assert(offsetof(EFI_CONSOLE_CONTROL_PROTOCOL, LockStdIn) == 0x10);
