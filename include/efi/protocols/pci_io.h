/*
 * Describes the function table through which a UEFI driver reaches one PCI function: its memory
 * and I/O BARs, its configuration space and its DMA mappings. Register access goes through paired
 * Read and Write pointers that share prototypes, with the Width argument choosing both the access
 * size and how addresses advance. For DMA, a driver obtains or supplies a host buffer, maps it to
 * get the address the device must use, and unmaps it when the transfer is over. Offsets are
 * asserted throughout because the firmware owns the table and calls go through fixed slots.
 */
#pragma once
// EFI_PCI_IO_PROTOCOL, located with EFI_PCI_IO_PROTOCOL_GUID: one per PCI function, with
// its configuration space and a copy of its option ROM (RomImage, RomSize bytes).

#include "efi/guids.h"
#include "efi/memory.h"
#include "efi/types.h"

// Values form three groups of four, so the low two bits give the access size as a power of two:
// EfiPciIoWidthFifoUint32 is 6, 6 & 3 is 2, and 1 << 2 is 4 bytes. In the plain group both the
// device address and the buffer advance.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
    // Fifo widths keep the device address fixed while the buffer advances, as needed for a data
    // port.
    EfiPciIoWidthFifoUint8 = 4,
    EfiPciIoWidthFifoUint16 = 5,
    EfiPciIoWidthFifoUint32 = 6,
    EfiPciIoWidthFifoUint64 = 7,
    // Fill widths keep the buffer fixed while the device address advances, so one element is
    // written over a whole range.
    EfiPciIoWidthFillUint8 = 8,
    EfiPciIoWidthFillUint16 = 9,
    EfiPciIoWidthFillUint32 = 10,
    EfiPciIoWidthFillUint64 = 11,
    EfiPciIoWidthMaximum = 12,
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4);

// Directions are seen from the device: BusMasterRead means the device reads system memory, and
// BusMasterWrite means it writes there.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
    EfiPciIoOperationBusMasterRead = 0,
    EfiPciIoOperationBusMasterWrite = 1,
    // For memory that processor and device both use while it stays mapped; such a buffer must come
    // from AllocateBuffer.
    EfiPciIoOperationBusMasterCommonBuffer = 2,
    EfiPciIoOperationMaximum = 3,
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_OPERATION) == 4);

// Set replaces the whole attribute set, while Enable and Disable change just the bits passed in.
// Get and Supported deliver their answer through Result.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
    EfiPciIoAttributeOperationGet = 0,
    EfiPciIoAttributeOperationSet = 1,
    EfiPciIoAttributeOperationEnable = 2,
    EfiPciIoAttributeOperationDisable = 3,
    EfiPciIoAttributeOperationSupported = 4,
    EfiPciIoAttributeOperationMaximum = 5,
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION) == 4);

// Attributes for the Attributes service.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO = 0x0001;
// Each attribute is a separate bit, so they combine with OR: I/O, memory and bus master together
// are 0x0100 | 0x0200 | 0x0400 = 0x0700.
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_ISA_IO = 0x0002;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO = 0x0004;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY = 0x0008;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_VGA_IO = 0x0010;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO = 0x0020;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO = 0x0040;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE = 0x0080;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED = 0x0800;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY_DISABLE = 0x1000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE = 0x2000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM = 0x4000;
inline constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;

// Declared ahead of its definition because the function types below take a pointer to it, while
// the structure itself holds members of those types.
struct EFI_PCI_IO_PROTOCOL;

// Repeats a read until (value & Mask) == Value or the delay runs out. Delay is in 100 ns units, so
// 10000 waits about 1 ms; Result receives the last value read, on a timeout too.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL* This,
                                                            EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                            UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay,
                                                            UINT64* Result);

// Count is in elements of Width, not bytes: Count 4 with EfiPciIoWidthUint32 moves 16 bytes, and
// Buffer must hold that much. Offset is relative to the start of the BAR.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID* Buffer);

// Configuration space has no BAR, so this type lacks BarIndex and its Offset is 32 bits wide. That
// is why Pci needs its own access pair.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID* Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_ACCESS, Read) == 0);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_ACCESS, Write) == 8);

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, Read) == 0);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, Write) == 8);

struct EFI_PCI_IO_PROTOCOL {
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
    // The access pairs are embedded by value, so each takes two pointer slots: Mem fills 0x10 to
    // 0x1F and Io starts at 0x20.
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_STATUS(EFIAPI* CopyMem)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                                UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
    // NumberOfBytes is both input and output: the firmware may map less than requested, so a
    // caller must check it and map the rest separately. The device is given DeviceAddress, which
    // can differ from HostAddress; Mapping must be kept for Unmap.
    EFI_STATUS(EFIAPI* Map)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID* HostAddress,
                            UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping);
    // Call it after the device has finished. For a BusMasterWrite mapping, the data is sure to be
    // visible at the host address only once this succeeds.
    EFI_STATUS(EFIAPI* Unmap)(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping);
    // Pages are 4 KiB units, and FreeBuffer needs the same count and address. A 10000-byte buffer
    // takes 3 pages.
    EFI_STATUS(EFIAPI* AllocateBuffer)(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                       UINTN Pages, VOID** HostAddress, UINT64 Attributes);
    EFI_STATUS(EFIAPI* FreeBuffer)(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress);
    // Pushes posted writes out to system memory; it does not end a mapping.
    EFI_STATUS(EFIAPI* Flush)(EFI_PCI_IO_PROTOCOL* This);
    EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                    UINTN* DeviceNumber, UINTN* FunctionNumber);
    EFI_STATUS(EFIAPI* Attributes)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                   UINT64 Attributes, UINT64* Result);
    // Supports and Resources are both optional outputs. A returned resource list is allocated by
    // the firmware and is the caller's to free.
    EFI_STATUS(EFIAPI* GetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT8 BarIndex, UINT64* Supports,
                                         VOID** Resources);
    EFI_STATUS(EFIAPI* SetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT64 Attributes, UINT8 BarIndex,
                                         UINT64* Offset, UINT64* Length);
    UINT64 RomSize;
    VOID* RomImage;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 0xA0);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PollMem) == 0x00);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PollIo) == 0x08);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 0x10);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 0x20);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x30);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 0x40);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Map) == 0x48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Unmap) == 0x50);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, AllocateBuffer) == 0x58);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, FreeBuffer) == 0x60);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Flush) == 0x68);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x70);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 0x78);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetBarAttributes) == 0x80);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 0x88);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x90);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 0x98);
