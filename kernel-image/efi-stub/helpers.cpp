#include "helpers.h"

#include "../decompressor/hw.h"
#include "../decompressor/memory_ops.h"
#include "firmware.h"

void pool_free_if_set(void* const* buffer)
{
    if (*buffer)
        bs::free_pool(*buffer);
}

void* config_table_find(const EFI_GUID* guid)
{
    int32_t count = static_cast<int32_t>(st_config_table_count());
    uint64_t tables = st_config_tables();
    uint64_t entry_size = firmware_64bit ? 24 : 20;
    for (int32_t i = 0; i < count; i++) {
        uint64_t entry = tables + static_cast<uint64_t>(i) * entry_size;
        if (OVLAN_LIBC(memcmp)(reinterpret_cast<const void*>(entry), guid, sizeof *guid) != 0)
            continue;
        uint64_t address = firmware_64bit ? *reinterpret_cast<const uint64_t*>(entry + 16)
                                          : *reinterpret_cast<const uint32_t*>(entry + 16);
        return reinterpret_cast<void*>(address);
    }
    return nullptr;
}

EFI_STATUS pages_alloc_below(uint64_t size, EFI_PHYSICAL_ADDRESS* address, uint64_t highest)
{
    // Below the first page end there is nothing to allocate; rounding would
    // otherwise wrap to "no limit".
    if (highest < EFI_PAGE_SIZE - 1)
        return EFI_OUT_OF_RESOURCES;
    EFI_PHYSICAL_ADDRESS limit = ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    if (!firmware_64bit && limit > 0xFFFFFFFF)
        limit = 0xFFFFFFFF;
    EFI_PHYSICAL_ADDRESS at = limit;
    EFI_STATUS status = bs::allocate_pages(AllocateMaxAddress, EfiLoaderData, size_to_pages(size), &at);
    if (status == EFI_SUCCESS)
        *address = at;
    return status;
}

void pages_free(uint64_t size, EFI_PHYSICAL_ADDRESS address)
{
    if (!size)
        return;
    bs::free_pages(address, size_to_pages(size));
}

void pages_trim(uint64_t size, EFI_PHYSICAL_ADDRESS address, uint64_t kept)
{
    uint64_t keep = size_to_pages(kept), all = size_to_pages(size);
    if (keep < all)
        bs::free_pages(address + keep * EFI_PAGE_SIZE, all - keep);
}

void stub_exit(EFI_HANDLE image, EFI_STATUS status)
{
    // Called as a function through the .compat entry, the image was never
    // started: Exit would unload it under the running code, so the status goes
    // back to the entry's caller (the thunk does not come back then).
    if (!firmware_64bit && mixed_mode_compat_return && !boot_services_exited)
        mixed_mode_thunk(mixed_mode_compat_return, fw::narrow_status(status), 0, 0, 0, 0, 0, 0, 0);
    // A table that failed its signature check, or firmware that has left boot
    // services, is not called through.
    if (system_table_valid(efi_system_table) && !boot_services_exited)
        bs::exit(image, status, 0, nullptr);
    hw::halt_forever();
}
