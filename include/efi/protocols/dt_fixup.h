#pragma once
// EFI_DT_FIXUP_PROTOCOL, located with EFI_DT_FIXUP_PROTOCOL_GUID: the firmware applies its
// board fix-ups to a flattened devicetree before the devicetree is installed as the
// EFI_DTB_TABLE_GUID configuration table.

#include "efi/guids.h"
#include "efi/types.h"

inline constexpr UINT64 EFI_DT_FIXUP_PROTOCOL_REVISION = 0x00010000;

// Fixup flags.
inline constexpr UINT32 EFI_DT_APPLY_FIXUPS = 0x00000001;
inline constexpr UINT32 EFI_DT_RESERVE_MEMORY = 0x00000002;

struct EFI_DT_FIXUP_PROTOCOL {
    UINT64 Revision;
    // *BufferSize is the room behind Fdt; EFI_BUFFER_TOO_SMALL returns the room needed in it.
    EFI_STATUS(EFIAPI* Fixup)(EFI_DT_FIXUP_PROTOCOL* This, VOID* Fdt, UINTN* BufferSize, UINT32 Flags);
};
static_assert(sizeof(EFI_DT_FIXUP_PROTOCOL) == 0x10);
static_assert(offsetof(EFI_DT_FIXUP_PROTOCOL, Revision) == 0x00);
static_assert(offsetof(EFI_DT_FIXUP_PROTOCOL, Fixup) == 0x08);
