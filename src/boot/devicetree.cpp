#include "boot/devicetree.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/ownership.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "efi/protocols/dt_fixup.h"

namespace {

constexpr UINT32 FIXUP_FLAGS = EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY;

EFI_STATUS allocate_copy(size_t size, Pages* ret)
{
    size_t n_pages = size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0);
    EFI_PHYSICAL_ADDRESS addr = 0;
    EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, n_pages, &addr);
    if (err != EFI_SUCCESS)
        return err;
    *ret = Pages(addr, n_pages);
    return EFI_SUCCESS;
}

// The firmware's board fix-ups on the copy of `length` bytes, moving it to a larger run
// once when the firmware asks for more room.
EFI_STATUS apply_fixups(Pages* copy, size_t length)
{
    EFI_DT_FIXUP_PROTOCOL* fixup = nullptr;
    if (BS->LocateProtocol(&EFI_DT_FIXUP_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&fixup)) != EFI_SUCCESS ||
        !fixup)
        return EFI_SUCCESS;

    UINTN size = copy->n_pages() * EFI_PAGE_SIZE;
    EFI_STATUS err = fixup->Fixup(fixup, copy->ptr(), &size, FIXUP_FLAGS);
    if (err != EFI_BUFFER_TOO_SMALL)
        return err;

    // A run smaller than the blob could not take the copy.
    if (size < length)
        size = length;
    Pages grown;
    err = allocate_copy(size, &grown);
    if (err != EFI_SUCCESS)
        return err;
    mem_copy(grown.ptr(), copy->ptr(), length);
    err = copy->free();
    *copy = static_cast<Pages&&>(grown);
    if (err != EFI_SUCCESS)
        return err;
    size = copy->n_pages() * EFI_PAGE_SIZE;
    return fixup->Fixup(fixup, copy->ptr(), &size, FIXUP_FLAGS);
}

}  // namespace

EFI_STATUS devicetree_install_from_memory(devicetree_state* state, const void* blob, size_t length)
{
    ASSERT(state);
    ASSERT(blob);
    ASSERT(length > 0);

    // Until the table points at it, the copy is this call's alone: a failure frees it and
    // leaves the state as it was.
    void* current = find_configuration_table(EFI_DTB_TABLE_GUID);
    Pages copy;
    EFI_STATUS err = allocate_copy(length, &copy);
    if (err != EFI_SUCCESS)
        return err;
    mem_copy(copy.ptr(), blob, length);
    err = apply_fixups(&copy, length);
    if (err != EFI_SUCCESS)
        return err;
    err = BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, copy.ptr());
    if (err != EFI_SUCCESS)
        return err;

    // The table now points at the new copy. The first install remembers what was there
    // before (the firmware's own table, or none); a later one frees the copy it replaced.
    if (state->pages == 0)
        state->orig = current;
    else
        BS->FreePages(state->addr, state->pages);
    state->addr = copy.addr();
    state->pages = copy.n_pages();
    copy.release();
    return EFI_SUCCESS;
}

void install_embedded_devicetree(devicetree_state* state, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                 const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1])
{
    const pe_section_vector& dt = sections[UNIFIED_SECTION_DTBAUTO].memory_size > 0 ? sections[UNIFIED_SECTION_DTBAUTO]
                                                                                      : sections[UNIFIED_SECTION_DTB];
    ByteView blob = pe_section_view(loaded_image, dt);
    if (!blob.data || blob.size == 0)
        return;
    EFI_STATUS err = devicetree_install_from_memory(state, blob.data, blob.size);
    if (err != EFI_SUCCESS)
        log_error_status(err, "Error loading embedded devicetree, ignoring: %m");
}

void install_addon_devicetrees(devicetree_state* state, const named_addon* dt_addons, size_t n_dt_addons,
                               int* parameters_measured)
{
    ASSERT(dt_addons || n_dt_addons == 0);
    for (size_t i = 0; i < n_dt_addons; i++) {
        const named_addon& addon = dt_addons[i];
        // Measured before it is installed: a blob whose measurement failed never reaches
        // the kernel, and the parameters no longer count as measured.
        if (!measure_addon(addon, DTB_ADDON_EVENT_TAG_ID, "Unable to extend PCR %i with DTB addon '%ls': %m",
                           parameters_measured)) {
            combine_measured_flag(parameters_measured, false);
            return;
        }
        EFI_STATUS err = devicetree_install_from_memory(state, addon.blob.iov_base, addon.blob.iov_len);
        if (err != EFI_SUCCESS)
            log_error_status(err, "Error loading addon devicetree, ignoring: %m");
    }
}

void devicetree_cleanup(devicetree_state* state)
{
    if (state->pages == 0)
        return;
    // While the table still points at the copy, the copy must stay.
    if (BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, state->orig) != EFI_SUCCESS)
        return;
    BS->FreePages(state->addr, state->pages);
    state->pages = 0;
}
