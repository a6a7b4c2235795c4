/*
 * Gives a loader the layouts it needs to reach SMBIOS records by two routes. Through
 * EFI_SMBIOS_PROTOCOL, firmware adds, edits, removes and enumerates records by handle, and GetNext
 * hands back a pointer to a record header. Through an entry point, the loader takes TableAddress
 * and walks the raw records itself. Both routes end at EFI_SMBIOS_TABLE_HEADER, whose Type says
 * how to read the bytes behind it. The static_asserts pin the layouts, so reordering or resizing a
 * field stops the build instead of misreading firmware data.
 */
#pragma once
// SMBIOS: the PI EFI_SMBIOS_PROTOCOL (EFI_SMBIOS_PROTOCOL_GUID), the structure header
// shared by every SMBIOS record, and the two entry points that the configuration tables
// SMBIOS_TABLE_GUID ("_SM_") and SMBIOS3_TABLE_GUID ("_SM3_") point to.
//
// Records and entry points are firmware data at arbitrary addresses, hence byte-packed.

#include "efi/guids.h"
#include "efi/types.h"

typedef UINT8 EFI_SMBIOS_TYPE;
// Names one record. Remove takes it by value, while Add and GetNext take a pointer so that
// firmware can write a handle back.
typedef UINT16 EFI_SMBIOS_HANDLE;

// Start value for GetNext: begin at the first record.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_BASEBOARD_INFORMATION = 2;
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_OEM_STRINGS = 11;
// Marks the last record of a raw table. A walk has to stop here, because the 3.0 entry point gives
// an upper bound on the size and not the exact one.
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_END_OF_TABLE = 127;

// Length covers the formatted area, this header included; the string set follows it.
struct [[gnu::packed]] EFI_SMBIOS_TABLE_HEADER {
    EFI_SMBIOS_TYPE Type;
    // Not the distance to the next record. With Length 27 the strings start at byte 27 of the
    // record, and the next record starts after the two NUL bytes that close the string set, which
    // are present even when there are no strings.
    UINT8 Length;
    EFI_SMBIOS_HANDLE Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);
static_assert(offsetof(EFI_SMBIOS_TABLE_HEADER, Type) == 0);
static_assert(offsetof(EFI_SMBIOS_TABLE_HEADER, Length) == 1);
static_assert(offsetof(EFI_SMBIOS_TABLE_HEADER, Handle) == 2);

// Firmware fills this table, so member order is part of the binary interface. It is not packed, as
// natural alignment already gives the offsets asserted below.
struct EFI_SMBIOS_PROTOCOL {
    // SmbiosHandle is read and written: the handle wanted goes in, SMBIOS_HANDLE_PI_RESERVED lets
    // firmware choose, and the one assigned comes out. No size is passed, so Record must be
    // followed by its properly terminated string set.
    EFI_STATUS(EFIAPI* Add)(const EFI_SMBIOS_PROTOCOL* This, EFI_HANDLE ProducerHandle, EFI_SMBIOS_HANDLE* SmbiosHandle,
                            EFI_SMBIOS_TABLE_HEADER* Record);
    // StringNumber counts from 1, as the string fields inside a record do; 0 in such a field means
    // that there is no string.
    EFI_STATUS(EFIAPI* UpdateString)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                     UINTN* StringNumber, const CHAR8* String);
    EFI_STATUS(EFIAPI* Remove)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE SmbiosHandle);
    // Type null walks every record; ProducerHandle null does not filter by producer.
    EFI_STATUS(EFIAPI* GetNext)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                EFI_SMBIOS_TYPE* Type, EFI_SMBIOS_TABLE_HEADER** Record,
                                EFI_HANDLE* ProducerHandle);
    UINT8 MajorVersion;
    UINT8 MinorVersion;
};
// Four 8-byte pointers and two version bytes make 34, which pointer alignment rounds up to 40
// (0x28).
static_assert(sizeof(EFI_SMBIOS_PROTOCOL) == 0x28);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, Add) == 0x00);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, UpdateString) == 0x08);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, Remove) == 0x10);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 0x18);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 0x20);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MinorVersion) == 0x21);

// The 32-bit (SMBIOS 2.1) entry point, anchored "_SM_".
struct [[gnu::packed]] SMBIOS_TABLE_ENTRY_POINT {
    // No terminating NUL is stored, so compare exactly four bytes and do not treat this as a C
    // string.
    UINT8 AnchorString[4];
    // Chosen so that the EntryPointLength bytes of the structure sum to 0 modulo 256.
    UINT8 EntryPointStructureChecksum;
    UINT8 EntryPointLength;
    UINT8 MajorVersion;
    UINT8 MinorVersion;
    UINT16 MaxStructureSize;
    UINT8 EntryPointRevision;
    UINT8 FormattedArea[5];
    UINT8 IntermediateAnchorString[5];  // "_DMI_"
    // Covers the part from IntermediateAnchorString to the end, 0x1F - 0x10 = 15 bytes, which must
    // also sum to 0 modulo 256.
    UINT8 IntermediateChecksum;
    UINT16 TableLength;
    // With 32 bits here and 16 in TableLength, this form describes a table that starts below 4 GiB
    // and spans at most 65535 bytes.
    UINT32 TableAddress;
    UINT16 NumberOfSmbiosStructures;
    UINT8 SmbiosBcdRevision;
};
// The size is odd, so without packing the UINT32 member would round it up to 0x20.
static_assert(sizeof(SMBIOS_TABLE_ENTRY_POINT) == 0x1F);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, AnchorString) == 0x00);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, EntryPointStructureChecksum) == 0x04);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, EntryPointLength) == 0x05);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, MajorVersion) == 0x06);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, MinorVersion) == 0x07);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, MaxStructureSize) == 0x08);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, EntryPointRevision) == 0x0A);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, FormattedArea) == 0x0B);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString) == 0x10);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, IntermediateChecksum) == 0x15);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, TableLength) == 0x16);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, TableAddress) == 0x18);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, NumberOfSmbiosStructures) == 0x1C);
static_assert(offsetof(SMBIOS_TABLE_ENTRY_POINT, SmbiosBcdRevision) == 0x1E);

// The 64-bit (SMBIOS 3.0) entry point, anchored "_SM3_".
struct [[gnu::packed]] SMBIOS_TABLE_3_0_ENTRY_POINT {
    // One byte longer than the "_SM_" anchor, which moves the checksum and length fields one byte
    // on; tell the two forms apart before reading further.
    UINT8 AnchorString[5];
    UINT8 EntryPointStructureChecksum;
    UINT8 EntryPointLength;
    UINT8 MajorVersion;
    UINT8 MinorVersion;
    UINT8 DocRev;
    UINT8 EntryPointRevision;
    UINT8 Reserved;
    // An upper bound for the walk, which normally ends earlier at SMBIOS_TYPE_END_OF_TABLE.
    UINT32 TableMaximumSize;
    UINT64 TableAddress;
};
static_assert(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT) == 0x18);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, AnchorString) == 0x00);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, EntryPointStructureChecksum) == 0x05);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, EntryPointLength) == 0x06);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, MajorVersion) == 0x07);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, MinorVersion) == 0x08);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, DocRev) == 0x09);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, EntryPointRevision) == 0x0A);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, Reserved) == 0x0B);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, TableMaximumSize) == 0x0C);
static_assert(offsetof(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress) == 0x10);
