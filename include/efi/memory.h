/*
 * Declares the vocabulary for talking to UEFI's page allocator and reading its memory map; nothing
 * here executes. Requests count in EFI_PAGE_SIZE units and combine an allocation mode with a
 * memory type. The map comes back as EFI_MEMORY_DESCRIPTOR records, whose Attribute field is a
 * mask of the bits defined last. The assertions pin the layout shared with the firmware, so a
 * changed field stops the build.
 */
#pragma once
// Memory types, allocation types, memory-map descriptors and their attribute bits.

#include "efi/types.h"

inline constexpr UINT64 EFI_PAGE_SIZE = 4096;
// Must stay the base-2 logarithm of EFI_PAGE_SIZE: 1 << 12 is 4096, so 3 pages << 12 gives 12288
// bytes.
inline constexpr UINT32 EFI_PAGE_SHIFT = 12;

enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    EfiMaxMemoryType = 16,
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages = 0,
    // The address passed in is an upper limit in this mode, but the exact start wanted with
    // AllocateAddress.
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
    MaxAllocateType = 3,
};
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4);

// Type is a plain UINT32 because firmware also reports OEM and OS-vendor types
// (0x70000000 and above) that no enumerator names.
struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type;
    // Four bytes of padding precede this field, because Type ends at 4 and a 64-bit value is
    // aligned to 8.
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
// Firmware may use a larger stride than these 40 bytes, so a map is walked by the descriptor size
// that GetMemoryMap reports, not by array indexing.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 0x28);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0x00);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 0x08);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 0x10);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 0x18);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 0x20);

inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// Descriptor attribute bits.
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001;
inline constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002;
inline constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004;
inline constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010;
// This is a cacheability attribute; read-only page protection is expressed with EFI_MEMORY_RO.
inline constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000;
inline constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000;
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000;
inline constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000;
inline constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x0000000000080000;
inline constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x0000000000100000;
// A 16-bit field, bits 44 to 59, rather than a single flag; bit 62 below tells whether it holds a
// value.
inline constexpr UINT64 EFI_MEMORY_ISA_MASK = 0x0FFFF00000000000;
inline constexpr UINT64 EFI_MEMORY_ISA_VALID = 0x4000000000000000;
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000;
