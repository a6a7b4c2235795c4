/*
 * Describes the root structure that firmware passes to an image, from which the rest is reached.
 * The entry point receives an EFI_SYSTEM_TABLE; its pointers lead to the boot and runtime
 * services, the consoles and an array of configuration tables. That array is searched by GUID to
 * find data such as the SMBIOS entry points.
 */
#pragma once
// The system table, the configuration-table entry and the image entry point.
// Including this header brings in the boot and runtime services with everything they take.

#include "efi/boot_services.h"
#include "efi/memory.h"
#include "efi/runtime_services.h"
#include "efi/status.h"
#include "efi/time.h"
#include "efi/types.h"

// Declarations are enough here because the table just holds pointers; code that calls through
// ConIn or ConOut needs the full definitions.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// In little-endian memory the lowest byte, 0x49, comes first, so the bytes spell the quoted text.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"

// Header revisions: (major << 16) | minor, where 2.1 has minor 10, 2.31 minor 31 and
// 2.10 minor 100.
inline constexpr UINT32 EFI_1_10_SYSTEM_TABLE_REVISION = (1 << 16) | 10;
inline constexpr UINT32 EFI_2_00_SYSTEM_TABLE_REVISION = (2 << 16) | 0;
// 0x0002000A, below EFI_2_100_SYSTEM_TABLE_REVISION at 0x00020064, so plain integer comparison
// puts the revisions in order.
inline constexpr UINT32 EFI_2_10_SYSTEM_TABLE_REVISION = (2 << 16) | 10;
inline constexpr UINT32 EFI_2_20_SYSTEM_TABLE_REVISION = (2 << 16) | 20;
inline constexpr UINT32 EFI_2_30_SYSTEM_TABLE_REVISION = (2 << 16) | 30;
inline constexpr UINT32 EFI_2_31_SYSTEM_TABLE_REVISION = (2 << 16) | 31;
inline constexpr UINT32 EFI_2_40_SYSTEM_TABLE_REVISION = (2 << 16) | 40;
inline constexpr UINT32 EFI_2_50_SYSTEM_TABLE_REVISION = (2 << 16) | 50;
inline constexpr UINT32 EFI_2_60_SYSTEM_TABLE_REVISION = (2 << 16) | 60;
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = (2 << 16) | 70;
inline constexpr UINT32 EFI_2_80_SYSTEM_TABLE_REVISION = (2 << 16) | 80;
inline constexpr UINT32 EFI_2_90_SYSTEM_TABLE_REVISION = (2 << 16) | 90;
inline constexpr UINT32 EFI_2_100_SYSTEM_TABLE_REVISION = (2 << 16) | 100;

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    // Has no type or length of its own: VendorGuid decides how the memory is to be read.
    VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 0x18);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorGuid) == 0x00);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 0x10);

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    // Four padding bytes follow, as the next handle must start at a multiple of 8, 0x28.
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    // Valid until ExitBootServices succeeds. The console handles and protocols end with it too,
    // while RuntimeServices stays usable.
    EFI_BOOT_SERVICES* BootServices;
    // The sole bound of the ConfigurationTable array, which has no end marker. Three entries span
    // 3 * 0x18 = 0x48 bytes.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);
static_assert(offsetof(EFI_SYSTEM_TABLE, Hdr) == 0x00);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 0x20);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 0x28);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x30);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 0x38);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 0x48);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 0x50);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70);

// EFIAPI matters because firmware makes the call: with another calling convention both arguments
// would be taken from the wrong registers. The returned status goes back to whoever started the
// image.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
