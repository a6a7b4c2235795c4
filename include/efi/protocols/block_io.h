/*
 * Describes block-level access to a disk or partition through a firmware table of function
 * pointers. A caller follows Media to learn the block size, alignment and last block, then passes
 * the current MediaId with each read or write. Revision decides how much of the media structure
 * may be read, since its tail was added in two steps. The fixed offsets must match the firmware's
 * binary interface.
 */
#pragma once
// EFI_BLOCK_IO_PROTOCOL and its media description, located with EFI_BLOCK_IO_PROTOCOL_GUID.

#include "efi/guids.h"
#include "efi/types.h"

inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001;
// Works out to 0x0002001F, so it compares greater than REVISION2 (0x00020001) and an ordered
// comparison can gate the newer fields.
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = (2 << 16) | 31;

struct EFI_BLOCK_IO_MEDIA {
    // Changes when the medium is replaced; a transfer with an old value fails with
    // EFI_MEDIA_CHANGED instead of touching the wrong disk.
    UINT32 MediaId;
    BOOLEAN RemovableMedia;
    BOOLEAN MediaPresent;
    BOOLEAN LogicalPartition;
    BOOLEAN ReadOnly;
    BOOLEAN WriteCaching;
    // In bytes. Transfer sizes must be a multiple of it, and three padding bytes before it keep it
    // at 0x0C.
    UINT32 BlockSize;
    // Values 0 and 1 mean that a buffer may start anywhere; otherwise its address must be a
    // multiple of this power of two.
    UINT32 IoAlign;
    // The last valid address, not a count: 512-byte blocks with LastBlock 2047 make 2048 blocks,
    // or 1 MiB.
    EFI_LBA LastBlock;

    // Valid from EFI_BLOCK_IO_PROTOCOL_REVISION2 on.
    EFI_LBA LowestAlignedLba;
    UINT32 LogicalBlocksPerPhysicalBlock;

    // Valid from EFI_BLOCK_IO_PROTOCOL_REVISION3 on.
    UINT32 OptimalTransferLengthGranularity;
};
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 0x30);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, MediaId) == 0x00);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 0x04);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, MediaPresent) == 0x05);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 0x06);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, ReadOnly) == 0x07);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 0x08);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 0x0C);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 0x10);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 0x18);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 0x20);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 0x28);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 0x2C);

struct EFI_BLOCK_IO_PROTOCOL {
    UINT64 Revision;
    EFI_BLOCK_IO_MEDIA* Media;
    EFI_STATUS(EFIAPI* Reset)(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN ExtendedVerification);
    // Lba counts blocks of Media->BlockSize while BufferSize counts bytes, so reading 8 blocks of
    // 512 bytes takes a BufferSize of 4096.
    EFI_STATUS(EFIAPI* ReadBlocks)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                   VOID* Buffer);
    EFI_STATUS(EFIAPI* WriteBlocks)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                    const VOID* Buffer);
    // Completed writes may still sit in a device cache until this returns successfully.
    EFI_STATUS(EFIAPI* FlushBlocks)(EFI_BLOCK_IO_PROTOCOL* This);
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 0x30);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Revision) == 0x00);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 0x08);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Reset) == 0x10);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 0x18);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, WriteBlocks) == 0x20);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 0x28);
