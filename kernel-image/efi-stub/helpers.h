#pragma once
// Small wrappers over boot services shared by the stub's steps.
#include <efi/system_table.h>

// FreePool of *buffer when it is set; the pointer itself is left as it is.
void pool_free_if_set(void* const* buffer);
// The first configuration table with this GUID, or null.
void* config_table_find(const EFI_GUID* guid);
// EfiLoaderData pages ending at or below highest (never above 4 GiB on 32-bit
// firmware); the address is stored only on success.
EFI_STATUS pages_alloc_below(uint64_t size, EFI_PHYSICAL_ADDRESS* address, uint64_t highest);
void pages_free(uint64_t size, EFI_PHYSICAL_ADDRESS address);
// Gives back the pages of an allocation of size bytes that kept bytes no
// longer need (all of them when kept is 0).
void pages_trim(uint64_t size, EFI_PHYSICAL_ADDRESS address, uint64_t kept);
// Exit with the status; halts should the firmware come back.
[[noreturn]] void stub_exit(EFI_HANDLE image, EFI_STATUS status);

inline uint64_t size_to_pages(uint64_t size)
{
    return size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0);
}
