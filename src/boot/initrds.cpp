/*
 * Gathers the pieces of the initrd into one list of views and, where needed, one contiguous
 * buffer. lookup_embedded_initrds points two slots at sections of the loaded image, and
 * build_all_initrds puts the filled slots between the two groups of measured addons.
 * settle_combined_initrd then either passes a lone view through or has combine_initrds copy
 * everything into fresh pages. Views are borrowed until that copy is made, so slots and addon
 * blobs must stay alive up to then.
 */
#include "boot/initrds.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/util.h"
#include "korvane/byte_view.h"

void initrds_free(iovec initrds[_INITRD_MAX])
{
    // Starting at INITRD_CREDENTIAL is what keeps image memory away from FreePool, so a new slot
    // holding an image view must come before it in the enum.
    for (size_t i = INITRD_CREDENTIAL; i < _INITRD_MAX; i++) {
        if (initrds[i].iov_base)
            BS->FreePool(initrds[i].iov_base);
        initrds[i] = iovec{};
    }
}

void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                             const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1], iovec initrds[_INITRD_MAX])
{
    const struct {
        unified_section section;
        initrd_slot slot;
    } embedded[] = {
        {UNIFIED_SECTION_INITRD, INITRD_BASE},
        {UNIFIED_SECTION_UCODE, INITRD_UCODE},
    };
    for (const auto& e : embedded) {
        ByteView v = pe_section_view(loaded_image, sections[e.section]);
        initrds[e.slot] = iovec{const_cast<uint8_t*>(v.data), v.size};
    }
}

iovec* build_all_initrds(const iovec initrds[_INITRD_MAX], const named_addon* ucode_addons, size_t n_ucode_addons,
                         const named_addon* initrd_addons, size_t n_initrd_addons, int* parameters_measured,
                         size_t* ret_n)
{
    iovec* all = nullptr;
    size_t n = 0;

    // Counting down reverses the addons: three found as a, b, c are appended as c, b, a.
    for (size_t i = n_ucode_addons; i > 0; i--) {
        const named_addon& addon = ucode_addons[i - 1];
        // Measuring comes before appending, so a blob whose measurement fails is not handed on.
        // The failure also ends the loop, leaving out the addons not yet visited, while those
        // already appended stay.
        if (!measure_addon(addon, UCODE_ADDON_EVENT_TAG_ID, "Unable to extend PCR %i with UCODE addon '%ls': %m",
                           parameters_measured))
            break;
        if (iovec_is_set(addon.blob))
            pool_array_append(&all, &n, addon.blob);
    }
    for (size_t i = 0; i < _INITRD_MAX; i++)
        if (iovec_is_set(initrds[i]))
            pool_array_append(&all, &n, initrds[i]);
    for (size_t i = 0; i < n_initrd_addons; i++) {
        const named_addon& addon = initrd_addons[i];
        if (!measure_addon(addon, INITRD_ADDON_EVENT_TAG_ID, "Unable to extend PCR %i with INITRD addon '%ls': %m",
                           parameters_measured))
            break;
        if (iovec_is_set(addon.blob))
            pool_array_append(&all, &n, addon.blob);
    }

    *ret_n = n;
    return all;
}

EFI_STATUS combine_initrds(const iovec* initrds, size_t n_initrds, Pages* ret_pages, size_t* ret_size)
{
    ASSERT(initrds || n_initrds == 0);

    size_t n = 0;
    for (size_t i = 0; i < n_initrds; i++) {
        size_t rounded;
        // Each length is rounded up to a multiple of 4 before it is added: 5 becomes (5 + 3) & ~3
        // = 8, and 8 stays 8. Both additions are checked, since a wrapped total would give a
        // buffer too small for the copies below.
        if (add_overflows(initrds[i].iov_len, 3u, &rounded) || add_overflows(n, rounded & ~size_t{3}, &n))
            return EFI_OUT_OF_RESOURCES;
    }
    size_t n_pages_bytes;
    if (add_overflows(n, EFI_PAGE_SIZE - 1, &n_pages_bytes))
        return EFI_OUT_OF_RESOURCES;
    size_t n_pages = n_pages_bytes / EFI_PAGE_SIZE;
    if (n_pages == 0) {
        *ret_pages = Pages();
        *ret_size = 0;
        return EFI_SUCCESS;
    }

    // With AllocateMaxAddress this is the highest address the pages may occupy, which keeps them
    // below 4 GiB. AllocateAnyPages ignores the incoming value.
    EFI_PHYSICAL_ADDRESS addr = UINT32_MAX;
    Pages pages;
    if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, n_pages, &addr) == EFI_SUCCESS)
        pages = Pages(addr, n_pages);
    else if (BS->AllocatePages(AllocateAnyPages, EfiLoaderData, n_pages, &addr) == EFI_SUCCESS)
        pages = Pages(addr, n_pages);
    else
        pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, n_pages, 0);

    auto* start = static_cast<uint8_t*>(pages.ptr());
    uint8_t* p = start;
    for (size_t i = 0; i < n_initrds; i++) {
        size_t len = initrds[i].iov_len, pad = align_up(len, 4) - len;
        mem_copy(p, initrds[i].iov_base, len);
        mem_fill(p + len, 0, pad);
        p += len + pad;
    }
    // The sizing loop and the copy loop must round alike; a change to one alone is caught here.
    ASSERT(p == start + n);

    *ret_pages = static_cast<Pages&&>(pages);
    *ret_size = n;
    return EFI_SUCCESS;
}

EFI_STATUS settle_combined_initrd(const iovec* all_initrds, size_t n_initrds, iovec slots[_INITRD_MAX],
                                  Pages* ret_pages, iovec* ret_initrd)
{
    *ret_initrd = iovec{};
    if (n_initrds == 0)
        return EFI_SUCCESS;
    // The view may point into a slot, so the slots must not be freed on this path, and *ret_pages
    // stays as it was.
    if (n_initrds == 1) {
        *ret_initrd = all_initrds[0];
        return EFI_SUCCESS;
    }
    size_t size;
    EFI_STATUS err = combine_initrds(all_initrds, n_initrds, ret_pages, &size);
    if (err != EFI_SUCCESS)
        return err;
    *ret_initrd = iovec{ret_pages->ptr(), size};
    // The bytes now live in *ret_pages, so freeing is possible; entries of all_initrds that point
    // at pool slots dangle from here on. On failure above, the slots stay with their owner.
    initrds_free(slots);
    return EFI_SUCCESS;
}
