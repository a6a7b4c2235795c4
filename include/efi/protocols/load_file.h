#pragma once
// EFI_LOAD_FILE_PROTOCOL and EFI_LOAD_FILE2_PROTOCOL share one layout and differ only in
// their GUIDs (EFI_LOAD_FILE_PROTOCOL_GUID, EFI_LOAD_FILE2_PROTOCOL_GUID) and in that a
// LoadFile2 provider refuses BootPolicy TRUE. The initrd travels over the second one.

#include "efi/guids.h"
#include "efi/types.h"

struct EFI_DEVICE_PATH_PROTOCOL;

struct EFI_LOAD_FILE_PROTOCOL {
    // With Buffer null or *BufferSize too small: EFI_BUFFER_TOO_SMALL and the needed size.
    EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                 BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);
static_assert(offsetof(EFI_LOAD_FILE_PROTOCOL, LoadFile) == 0);

typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;
