/*
 * Mirrors the firmware table that manages the processor's whole address space, below the level of
 * the UEFI page allocator. Memory and I/O ranges each have their own type enumeration and
 * descriptor, with parallel calls to add, allocate, free, remove and query them. A typical change
 * of memory attributes reads the descriptor that covers an address, checks its type and
 * capabilities, and then sets attributes on the range. The entries are reached by position alone,
 * so their order is part of the interface and the assertions at the end pin each offset.
 */
#pragma once
// The PI DXE services table, found among the configuration tables under
// EFI_DXE_SERVICES_TABLE_GUID. Only its global-coherency-domain (GCD) memory services are
// called here, but every entry is declared so that their offsets are right.

#include "efi/guids.h"
#include "efi/memory.h"
#include "efi/types.h"

// Stored little-endian, the low byte 0x44 ('D') comes first in memory, so the characters read in
// order there. Compare it with Hdr.Signature before calling through the table.
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535F455844;  // "DXE_SERV"

// Numbered independently of EFI_MEMORY_TYPE: 2 is system memory here but EfiLoaderData in the
// memory map, so the two must not be mixed or cast into each other.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
    EfiGcdMemoryTypeNonExistent = 0,
    EfiGcdMemoryTypeReserved = 1,
    EfiGcdMemoryTypeSystemMemory = 2,
    EfiGcdMemoryTypeMemoryMappedIo = 3,
    EfiGcdMemoryTypePersistent = 4,
    EfiGcdMemoryTypeMoreReliable = 5,
    EfiGcdMemoryTypeUnaccepted = 6,
    // An upper bound for range checks, not a type that describes memory.
    EfiGcdMemoryTypeMaximum = 7,
};
static_assert(sizeof(EFI_GCD_MEMORY_TYPE) == 4);

enum EFI_GCD_IO_TYPE : UINT32 {
    EfiGcdIoTypeNonExistent = 0,
    EfiGcdIoTypeReserved = 1,
    EfiGcdIoTypeIo = 2,
    EfiGcdIoTypeMaximum = 3,
};
static_assert(sizeof(EFI_GCD_IO_TYPE) == 4);

// Chooses both the constraint and the search direction; its numbers match EFI_ALLOCATE_TYPE only
// for the first three modes.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
    EfiGcdAllocateAnySearchBottomUp = 0,
    EfiGcdAllocateMaxAddressSearchBottomUp = 1,
    // The sole mode without a search: the range must start exactly at the address supplied by the
    // caller.
    EfiGcdAllocateAddress = 2,
    EfiGcdAllocateAnySearchTopDown = 3,
    EfiGcdAllocateMaxAddressSearchTopDown = 4,
    EfiGcdMaxAllocateType = 5,
};
static_assert(sizeof(EFI_GCD_ALLOCATE_TYPE) == 4);

// Capabilities and Attributes use the EFI_MEMORY_* bits of the memory map.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    // In bytes, unlike the page count of a memory-map descriptor. The range ends just before
    // BaseAddress + Length.
    UINT64 Length;
    // What the range can support, whereas Attributes is what is currently set. A bit missing here
    // has to be added with SetMemorySpaceCapabilities before SetMemorySpaceAttributes can accept
    // it.
    UINT64 Capabilities;
    UINT64 Attributes;
    EFI_GCD_MEMORY_TYPE GcdMemoryType;
    // Aligned to 8, so four padding bytes follow the 32-bit type at 0x20.
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 0x38);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, BaseAddress) == 0x00);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == 0x08);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 0x10);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 0x18);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 0x20);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 0x28);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 0x30);

// Has no capability or attribute masks, which makes it 16 bytes shorter than the memory
// descriptor; the two maps need different strides.
struct EFI_GCD_IO_SPACE_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    UINT64 Length;
    EFI_GCD_IO_TYPE GcdIoType;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 0x28);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, BaseAddress) == 0x00);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, Length) == 0x08);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, GcdIoType) == 0x10);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, ImageHandle) == 0x18);
static_assert(offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, DeviceHandle) == 0x20);

struct EFI_DXE_SERVICES {
    // Takes 24 bytes, which puts the first function at 0x18.
    EFI_TABLE_HEADER Hdr;

    // GCD memory space.
    EFI_STATUS(EFIAPI* AddMemorySpace)(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                       UINT64 Length, UINT64 Capabilities);
    // Alignment is a base-2 logarithm, not a byte count: 12 asks for a 4 KiB boundary and 0 for
    // none. BaseAddress is read as the limit or exact address in the modes that need one, and
    // receives the start of the allocated range.
    EFI_STATUS(EFIAPI* AllocateMemorySpace)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                            UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                            EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
    EFI_STATUS(EFIAPI* FreeMemorySpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
    EFI_STATUS(EFIAPI* RemoveMemorySpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
    // Returns the descriptor of the range that contains the address, so its BaseAddress may lie
    // below the one asked for. A caller covering a longer region continues from the end of that
    // descriptor.
    EFI_STATUS(EFIAPI* GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                 EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
    // Attributes replaces the current set instead of adding to it. To change one bit, start from
    // the descriptor's Attributes and keep the others.
    EFI_STATUS(EFIAPI* SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                 UINT64 Attributes);
    // The service allocates the array itself and returns it through the double pointer; the caller
    // releases it with FreePool.
    EFI_STATUS(EFIAPI* GetMemorySpaceMap)(UINTN* NumberOfDescriptors,
                                          EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);

    // GCD I/O space.
    EFI_STATUS(EFIAPI* AddIoSpace)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
    EFI_STATUS(EFIAPI* AllocateIoSpace)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                        UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS* BaseAddress,
                                        EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
    EFI_STATUS(EFIAPI* FreeIoSpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
    EFI_STATUS(EFIAPI* RemoveIoSpace)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
    EFI_STATUS(EFIAPI* GetIoSpaceDescriptor)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                             EFI_GCD_IO_SPACE_DESCRIPTOR* Descriptor);
    // The array is allocated and handed over in the same way as the memory-space map.
    EFI_STATUS(EFIAPI* GetIoSpaceMap)(UINTN* NumberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR** IoSpaceMap);

    // Dispatcher.
    EFI_STATUS(EFIAPI* Dispatch)();
    // Identifies a driver by its firmware volume and its file GUID together, since FileName is a
    // GUID and not text.
    EFI_STATUS(EFIAPI* Schedule)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);
    EFI_STATUS(EFIAPI* Trust)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* FileName);

    // Firmware volumes.
    EFI_STATUS(EFIAPI* ProcessFirmwareVolume)(const VOID* FirmwareVolumeHeader, UINTN Size,
                                              EFI_HANDLE* FirmwareVolumeHandle);

    // GCD memory space, added in a later PI revision.
    EFI_STATUS(EFIAPI* SetMemorySpaceCapabilities)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                   UINT64 Capabilities);
};
// The 24-byte header and 18 pointers of 8 bytes make 168, or 0xA8; this holds only for 64-bit
// targets.
static_assert(sizeof(EFI_DXE_SERVICES) == 0xA8);
static_assert(offsetof(EFI_DXE_SERVICES, Hdr) == 0x00);
static_assert(offsetof(EFI_DXE_SERVICES, AddMemorySpace) == 0x18);
static_assert(offsetof(EFI_DXE_SERVICES, AllocateMemorySpace) == 0x20);
static_assert(offsetof(EFI_DXE_SERVICES, FreeMemorySpace) == 0x28);
static_assert(offsetof(EFI_DXE_SERVICES, RemoveMemorySpace) == 0x30);
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 0x38);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 0x40);
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceMap) == 0x48);
static_assert(offsetof(EFI_DXE_SERVICES, AddIoSpace) == 0x50);
static_assert(offsetof(EFI_DXE_SERVICES, AllocateIoSpace) == 0x58);
static_assert(offsetof(EFI_DXE_SERVICES, FreeIoSpace) == 0x60);
static_assert(offsetof(EFI_DXE_SERVICES, RemoveIoSpace) == 0x68);
static_assert(offsetof(EFI_DXE_SERVICES, GetIoSpaceDescriptor) == 0x70);
static_assert(offsetof(EFI_DXE_SERVICES, GetIoSpaceMap) == 0x78);
static_assert(offsetof(EFI_DXE_SERVICES, Dispatch) == 0x80);
static_assert(offsetof(EFI_DXE_SERVICES, Schedule) == 0x88);
static_assert(offsetof(EFI_DXE_SERVICES, Trust) == 0x90);
static_assert(offsetof(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 0x98);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 0xA0);
