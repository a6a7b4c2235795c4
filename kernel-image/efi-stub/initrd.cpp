/*
 * Puts an initrd into memory and announces it through a configuration table. initrd_load asks a
 * LoadFile2 provider first and turns to the files of the "initrd=" options when the lookup finds
 * no provider. Whatever base and size come back are measured, then published as an initrd_table.
 * Until publishing succeeds the pages belong to this code, which frees them on failure; afterwards
 * both the pages and the table stay allocated.
 */
#include "initrd.h"

#include <efi/guids.h>
#include <efi/media_device_path.h>
#include <efi/protocols/device_path.h>
#include <efi/protocols/load_file.h>

#include "efi32.h"
#include "firmware.h"
#include "helpers.h"
#include "measure.h"
#include "print.h"

namespace {

constexpr char16_t INITRD_OPTION[] = u"initrd=";
// Leaves out the terminator: 16 - 2 = 14 bytes, which is 7 UTF-16 units.
constexpr uint32_t INITRD_OPTION_SIZE = sizeof INITRD_OPTION - sizeof(char16_t);

EFI_STATUS load_file(void* protocol, const EFI_DEVICE_PATH_PROTOCOL* path, UINTN* size, void* buffer)
{
    return fw::call(FW_FN(protocol, EFI_LOAD_FILE2_PROTOCOL, EFI_LOAD_FILE2_PROTOCOL32, LoadFile),
                    static_cast<EFI_LOAD_FILE2_PROTOCOL*>(protocol), path, static_cast<BOOLEAN>(0), fw::out32(size),
                    buffer);
}

// The initrd that a LoadFile2 provider on the initrd media device path
// serves. *provider tells whether there is one: only without one may the
// caller look elsewhere.
EFI_STATUS initrd_load_from_provider(uint64_t hard_limit, bool* provider, EFI_PHYSICAL_ADDRESS* base,
                                     uint64_t* size)
{
    *provider = false;
    // The lookup moves remaining past the part of the path it matched, and LoadFile is given what
    // is left.
    const EFI_DEVICE_PATH_PROTOCOL* remaining = &initrd_device_path.vendor.Header;
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs::locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
    if (status != EFI_SUCCESS)
        return status;
    void* protocol = nullptr;
    status = bs::handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
    if (status != EFI_SUCCESS)
        return status;
    *provider = true;

    // Size 0 with a null buffer asks for the size alone, so EFI_BUFFER_TOO_SMALL is the one good
    // answer; even success counts as a load error here.
    UINTN bytes = 0;
    if (load_file(protocol, remaining, &bytes, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    EFI_PHYSICAL_ADDRESS pages = 0;
    UINTN loaded = bytes;
    if (bytes) {
        status = pages_alloc_below(bytes, &pages, hard_limit);
        if (status != EFI_SUCCESS)
            return status;
        // The initrd is what the provider says it wrote; it may not have
        // written past what it announced.
        if (load_file(protocol, remaining, &loaded, reinterpret_cast<void*>(pages)) != EFI_SUCCESS ||
            loaded > bytes) {
            pages_free(bytes, pages);
            return EFI_LOAD_ERROR;
        }
        // With 10000 bytes announced and 4000 loaded, 3 pages were allocated and 2 go back. With
        // nothing loaded all of them go back, so the base must not be kept.
        pages_trim(bytes, pages, loaded);
        if (!loaded)
            pages = 0;
    }
    stub_print(STUB_INFO "Loaded initrd from OVLAN_EFI_INITRD_MEDIA_GUID device path\n");
    *base = pages;
    *size = loaded;
    return EFI_SUCCESS;
}

EFI_STATUS initrd_publish(EFI_PHYSICAL_ADDRESS base, uint64_t size, initrd_table** out)
{
    initrd_table* table = nullptr;
    EFI_STATUS status = pool_alloc(EfiLoaderData, sizeof *table, &table);
    if (status != EFI_SUCCESS)
        return status;
    table->base = base;
    table->size = size;
    // The firmware keeps this pointer rather than a copy, so the record is freed only when
    // installing it fails.
    status = bs::install_configuration_table(&OVLAN_EFI_INITRD_MEDIA_GUID, table);
    if (status != EFI_SUCCESS) {
        bs::free_pool(table);
        return status;
    }
    if (out)
        *out = table;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS initrd_load(const stub_options& options, const EFI_LOADED_IMAGE_PROTOCOL* image, uint64_t soft_limit,
                       uint64_t hard_limit, initrd_table** table)
{
    if (options.noinitrd)
        return EFI_SUCCESS;

    EFI_PHYSICAL_ADDRESS base = 0;
    uint64_t size = 0;
    bool provider = false;
    EFI_STATUS status = initrd_load_from_provider(hard_limit, &provider, &base, &size);
    // Other lookup errors, and any failure of a provider that does exist, are final and do not
    // lead to the files.
    if (!provider && status == EFI_NOT_FOUND) {
        if (!image)
            return EFI_SUCCESS;
        status = initrd_load_from_files(options, image, INITRD_OPTION, INITRD_OPTION_SIZE, soft_limit, hard_limit,
                                        &base, &size);
        // Nothing is allocated in this case, and having no initrd counts as success.
        if (status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status == EFI_SUCCESS)
            stub_print(STUB_INFO "Loaded initrd from command line option\n");
    }

    if (status == EFI_SUCCESS) {
        // A failed measurement does not stop the load. An empty initrd from a provider is not
        // measured but is still published, with base 0.
        if (size && tagged_event_measure(reinterpret_cast<const void*>(base), size, TAGGED_EVENT_INITRD) ==
                        EFI_SUCCESS)
            stub_print(STUB_INFO "Measured initrd data into PCR 9\n");
        status = initrd_publish(base, size, table);
        if (status != EFI_SUCCESS)
            pages_free(size, base);
    }
    if (status != EFI_SUCCESS)
        stub_print(STUB_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
