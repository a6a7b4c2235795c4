/*
 * Gives the binary layout for reaching files on a volume through UEFI firmware. Control starts at
 * OpenVolume, which yields the root directory as a file handle; opening names relative to a handle
 * yields further handles, each with its own position and each needing to be closed. Files and
 * directories share one function table, and metadata comes back as a variable-length record. The
 * later revision appends token-based variants that can complete through an event, so the revision
 * must be checked before those slots are used.
 */
#pragma once
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), the file
// protocol it opens, and EFI_FILE_INFO (information type EFI_FILE_INFO_ID).

#include "efi/guids.h"
#include "efi/time.h"
#include "efi/types.h"

// Revisions keep the major number in the upper 16 bits of the low 32, so 0x00010000 is 1.0 and
// 0x00020000 is 2.0, and a larger value is a later revision.
inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;

// Open modes.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002;
// Creation needs read and write access with it, giving 0x8000000000000003.
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000;

// File attributes.
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x0000000000000001;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x0000000000000002;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x0000000000000004;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x0000000000000008;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x0000000000000020;
// The OR of the attributes above except the reserved bit: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37,
// with 0x08 left out.
inline constexpr UINT64 EFI_FILE_VALID_ATTR = 0x0000000000000037;

// Carries one request of the Ex functions. With an Event the call may return before the work is
// done, so token and buffer must stay alive until it is signalled, and Status then holds the
// outcome. A null Event makes the call blocking.
struct EFI_FILE_IO_TOKEN {
    EFI_EVENT Event;
    EFI_STATUS Status;
    // Holds the requested byte count going in and the transferred count on completion.
    UINTN BufferSize;
    VOID* Buffer;
};
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 0x20);
static_assert(offsetof(EFI_FILE_IO_TOKEN, Event) == 0x00);
static_assert(offsetof(EFI_FILE_IO_TOKEN, Status) == 0x08);
static_assert(offsetof(EFI_FILE_IO_TOKEN, BufferSize) == 0x10);
static_assert(offsetof(EFI_FILE_IO_TOKEN, Buffer) == 0x18);

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    // FileName is resolved from This, or from the volume root when it begins with a backslash.
    // Attributes matter just when the call creates a file.
    EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, const CHAR16* FileName,
                             UINT64 OpenMode, UINT64 Attributes);
    EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* This);
    // Closes the handle even if the file could not be deleted, so This must not be used or closed
    // afterwards.
    EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* This);
    // Reading a directory returns one EFI_FILE_INFO per call and 0 bytes at its end.
    EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
    // BufferSize returns the bytes actually written, which can be fewer than requested when the
    // call fails.
    EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const VOID* Buffer);
    EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* This, UINT64* Position);
    // Position 0xFFFFFFFFFFFFFFFF moves to the end of the file. On a directory only 0 is accepted,
    // which restarts the listing.
    EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* This, UINT64 Position);
    // If the buffer is too small, the call returns EFI_BUFFER_TOO_SMALL and puts the needed size
    // in BufferSize. Callers can therefore ask once for the size, allocate, and ask again.
    EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType, UINTN* BufferSize,
                                VOID* Buffer);
    // BufferSize is passed by value here, unlike in GetInfo, since nothing is returned through it.
    EFI_STATUS(EFIAPI* SetInfo)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType, UINTN BufferSize,
                                const VOID* Buffer);
    EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* This);

    // Present from EFI_FILE_PROTOCOL_REVISION2 on.
    EFI_STATUS(EFIAPI* OpenEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, const CHAR16* FileName,
                               UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN* Token);
    EFI_STATUS(EFIAPI* ReadEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
    EFI_STATUS(EFIAPI* WriteEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
    EFI_STATUS(EFIAPI* FlushEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 0x78);
static_assert(offsetof(EFI_FILE_PROTOCOL, Revision) == 0x00);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 0x08);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 0x10);
static_assert(offsetof(EFI_FILE_PROTOCOL, Delete) == 0x18);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x20);
static_assert(offsetof(EFI_FILE_PROTOCOL, Write) == 0x28);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetPosition) == 0x30);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 0x38);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 0x40);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetInfo) == 0x48);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 0x50);
static_assert(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 0x58);
static_assert(offsetof(EFI_FILE_PROTOCOL, ReadEx) == 0x60);
static_assert(offsetof(EFI_FILE_PROTOCOL, WriteEx) == 0x68);
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 0x70);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    // Root is a new open handle that the caller has to close, like those from Open.
    EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 0x10);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, Revision) == 0x00);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 0x08);

// Size counts the whole record, FileName included; FileName is NUL-terminated UCS-2 and
// the one-element array only marks where it starts (80 bytes of fixed fields before it).
struct EFI_FILE_INFO {
    UINT64 Size;
    // FileSize is the length of the contents, while PhysicalSize is the space they occupy on the
    // volume. A buffer for the contents is sized from FileSize.
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    // A record needs 80 + 2 * (characters + 1) bytes: for a 5-character name, 80 + 12 = 92.
    CHAR16 FileName[1];
};
static_assert(offsetof(EFI_FILE_INFO, Size) == 0x00);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 0x08);
static_assert(offsetof(EFI_FILE_INFO, PhysicalSize) == 0x10);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 0x18);
static_assert(offsetof(EFI_FILE_INFO, LastAccessTime) == 0x28);
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 0x38);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 0x48);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 0x50);
// 80 + 2 = 82 bytes, rounded up to the 8-byte alignment, gives 88. Use offsetof(FileName) rather
// than sizeof when computing a record's length, or the padding is counted too.
static_assert(sizeof(EFI_FILE_INFO) == 0x58);
