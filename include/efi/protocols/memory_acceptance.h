#pragma once
// The memory-acceptance protocol of confidential-VM firmware (MEMORY_ACCEPTANCE_PROTOCOL_GUID).
// Its first function is called once, before the final memory map is read for
// ExitBootServices, with the protocol as its only argument.

#include "efi/guids.h"
#include "efi/types.h"

struct MEMORY_ACCEPTANCE_PROTOCOL {
    EFI_STATUS(EFIAPI* AllowUnacceptedMemory)(MEMORY_ACCEPTANCE_PROTOCOL* This);
};
static_assert(sizeof(MEMORY_ACCEPTANCE_PROTOCOL) == 8);
static_assert(offsetof(MEMORY_ACCEPTANCE_PROTOCOL, AllowUnacceptedMemory) == 0);
