/*
 * Lays out the binary interface through which a UEFI program sets the display mode and draws, with
 * each offset and size pinned at compile time because the firmware fills these structures and
 * supplies the functions behind the pointers. A caller asks for a mode's description by number,
 * selects the mode, then reads the current state through the Mode pointer. Drawing goes either
 * through Blt, which uses one fixed pixel layout, or straight to the frame buffer, where the
 * caller must follow the mode's own pixel format and row length.
 */
#pragma once
// EFI_GRAPHICS_OUTPUT_PROTOCOL, located with EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID.

#include "efi/guids.h"
#include "efi/types.h"

// Each mask marks the bits of a 32-bit pixel that hold one colour. With RedMask 0x00FF0000, a red
// level of 0x12 is stored as 0x00120000.
struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);
static_assert(offsetof(EFI_PIXEL_BITMASK, RedMask) == 0);
static_assert(offsetof(EFI_PIXEL_BITMASK, GreenMask) == 4);
static_assert(offsetof(EFI_PIXEL_BITMASK, BlueMask) == 8);
static_assert(offsetof(EFI_PIXEL_BITMASK, ReservedMask) == 12);

// The two 8-bit formats name their bytes from the lowest address up. Red 0x11, green 0x22, blue
// 0x33 read as a little-endian UINT32 gives 0x00332211 in format 0 and 0x00112233 in format 1.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    // There is no linear frame buffer to write to in this format, so drawing has to go through
    // Blt.
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;  // meaningful for PixelBitMask only
    // Row length in pixels, which may exceed HorizontalResolution because of padding. With 1366
    // visible and 1376 per line at 4 bytes each, row 1 starts at byte 5504, not 5464.
    UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, Version) == 0);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    // Valid mode numbers run from 0 to MaxMode - 1.
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 0x28);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, MaxMode) == 0x00);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 0x04);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 0x08);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 0x10);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 0x18);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 0x20);

// Blt buffers use this blue-first order whatever PixelFormat the current mode reports; the
// firmware converts when needed.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
    UINT8 Blue;
    UINT8 Green;
    UINT8 Red;
    UINT8 Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Blue) == 0);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Green) == 1);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Red) == 2);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL, Reserved) == 3);

// The names give source, then destination. A fill takes a single pixel from BltBuffer and repeats
// it over the rectangle.
enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
    EfiBltVideoFill = 0,
    EfiBltVideoToBltBuffer = 1,
    EfiBltBufferToVideo = 2,
    EfiBltVideoToVideo = 3,
    EfiGraphicsOutputBltOperationMax = 4,
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_OPERATION) == 4);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    // The information block comes from pool memory; the caller frees it.
    EFI_STATUS(EFIAPI* QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                                  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
    // A successful switch can change the resolution, row length and frame buffer, so values read
    // through Mode earlier must be read again.
    EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
    // Delta is the byte length of one BltBuffer row; 0 means Width pixels.
    EFI_STATUS(EFIAPI* Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                            UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 0x20);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode) == 0x00);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 0x08);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 0x10);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 0x18);
