/*
 * Describes the table of firmware calls that stay usable after boot services have ended, with the
 * constants and the capsule header that those calls take. A caller reaches it through the
 * RuntimeServices pointer of the system table and calls its members directly. Variable calls share
 * the attribute bits below, and the reset and capsule calls share EFI_RESET_TYPE. Since firmware
 * lays the table out, the order of its members must stay as it is.
 */
#pragma once
// The runtime-services table, variable attributes and reset types.

#include "efi/memory.h"
#include "efi/time.h"
#include "efi/types.h"

// Read as little-endian bytes, the lowest byte 0x52 is 'R', then 0x55 'U', and so on up to 0x56
// 'V'.
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552;  // "RUNTSERV"

// Variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
// Needs EFI_VARIABLE_BOOTSERVICE_ACCESS as well. A persistent variable visible in both phases
// therefore has 0x1 | 0x2 | 0x4 = 0x7.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
// Data given to SetVariable must then begin with an authentication descriptor, ahead of the
// variable's actual contents.
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
// Makes SetVariable add to the existing value instead of replacing it. It modifies one write and
// is not reported back by GetVariable.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;
inline constexpr UINT32 EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x00000080;

// The fixed 32-bit base keeps the size that firmware expects, both as an argument and behind the
// pointer in QueryCapsuleCapabilities.
enum EFI_RESET_TYPE : UINT32 {
    EfiResetCold = 0,
    EfiResetWarm = 1,
    EfiResetShutdown = 2,
    EfiResetPlatformSpecific = 3,
};
static_assert(sizeof(EFI_RESET_TYPE) == 4);

struct EFI_CAPSULE_HEADER {
    EFI_GUID CapsuleGuid;
    UINT32 HeaderSize;
    UINT32 Flags;
    // Includes the header. With HeaderSize 0x1C and CapsuleImageSize 0x101C, the payload is 0x1000
    // bytes. HeaderSize may exceed this struct, so find the payload with it and not with sizeof.
    UINT32 CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 0x1C);
static_assert(offsetof(EFI_CAPSULE_HEADER, CapsuleGuid) == 0x00);
static_assert(offsetof(EFI_CAPSULE_HEADER, HeaderSize) == 0x10);
static_assert(offsetof(EFI_CAPSULE_HEADER, Flags) == 0x14);
static_assert(offsetof(EFI_CAPSULE_HEADER, CapsuleImageSize) == 0x18);

struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Time.
    EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
    EFI_STATUS(EFIAPI* SetTime)(const EFI_TIME* Time);
    EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
    EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN Enable, const EFI_TIME* Time);

    // Virtual memory.
    EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                             EFI_MEMORY_DESCRIPTOR* VirtualMap);
    // Rewrites the pointer at Address in place. It is meant for handlers that run while
    // SetVirtualAddressMap is switching the address map.
    EFI_STATUS(EFIAPI* ConvertPointer)(UINTN DebugDisposition, VOID** Address);

    // Variables.
    EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                    UINTN* DataSize, VOID* Data);
    // Start with an empty name, then pass back the previous name and GUID until EFI_NOT_FOUND.
    // VariableNameSize is in bytes, not characters, and counts the NUL; it must state the buffer's
    // size again before each call.
    EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
    // A DataSize of 0 deletes the variable, unless the attributes ask for an append or an
    // authenticated write.
    EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                    UINTN DataSize, const VOID* Data);

    // Miscellaneous.
    EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(UINT32* HighCount);
    // Does not return, hence no status; anything that must be saved has to be written out before
    // the call.
    VOID(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                              const VOID* ResetData);

    // Capsules.
    EFI_STATUS(EFIAPI* UpdateCapsule)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                      EFI_PHYSICAL_ADDRESS ScatterGatherList);
    EFI_STATUS(EFIAPI* QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                                 UINT64* MaximumCapsuleSize, EFI_RESET_TYPE* ResetType);

    // Variable storage.
    EFI_STATUS(EFIAPI* QueryVariableInfo)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                          UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);
};
// The 0x18-byte header is followed by 14 pointers: 0x18 + 14 * 8 = 0x88.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, Hdr) == 0x00);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 0x18);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetTime) == 0x20);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime) == 0x28);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime) == 0x30);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x38);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 0x40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 0x50);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 0x60);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68);
static_assert(offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule) == 0x70);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 0x78);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x80);
