#pragma once
// The initrd the kernel image receives: the ten slots that steps of the stub fill, their
// final order with the addons around them, and their joining into one buffer.

#include <stddef.h>

#include "boot/addons.h"
#include "boot/iovec.h"
#include "boot/ownership.h"
#include "boot/pe.h"

enum initrd_slot {
    INITRD_UCODE,              // ".ucode", a view into the image
    INITRD_BASE,               // ".initrd", a view into the image
    INITRD_CREDENTIAL,         // the rest are pool buffers
    INITRD_GLOBAL_CREDENTIAL,
    INITRD_SYSEXT,
    INITRD_CONFEXT,
    INITRD_PCRSIG,
    INITRD_PCRPKEY,
    INITRD_OSREL,
    INITRD_PROFILE,
    _INITRD_MAX,
};

// Frees and clears the pool slots; the image views are left alone. Harmless twice.
void initrds_free(iovec initrds[_INITRD_MAX]);

// The slot table, its pool slots freed when the owner goes out of scope.
struct InitrdSlots {
    iovec slots[_INITRD_MAX] = {};

    InitrdSlots() = default;
    ~InitrdSlots() { initrds_free(slots); }
    InitrdSlots(const InitrdSlots&) = delete;
    InitrdSlots& operator=(const InitrdSlots&) = delete;
};

// Slots 0 and 1: the ".ucode" and ".initrd" sections, as views into the image.
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                             const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1], iovec initrds[_INITRD_MAX]);

// The views the kernel image receives, in order: microcode addons (last found first),
// the slots, initrd addons (first found first). Measures the addons into PCR 12 and
// combines the results into parameters_measured. Returns a pool array (or NULL) and its
// length.
iovec* build_all_initrds(const iovec initrds[_INITRD_MAX], const named_addon* ucode_addons, size_t n_ucode_addons,
                         const named_addon* initrd_addons, size_t n_initrd_addons, int* parameters_measured,
                         size_t* ret_n);

// Joins the views into pages below 4 GiB where possible, each padded with zeros to a
// multiple of 4 bytes. EFI_OUT_OF_RESOURCES when the total does not fit in 64 bits.
EFI_STATUS combine_initrds(const iovec* initrds, size_t n_initrds, Pages* ret_pages, size_t* ret_size);

// The initrd the kernel image receives: empty without views; the single view itself
// (no copy, no padding); else all of them joined into *ret_pages, after which the
// generated slots are freed at once. The status of combine_initrds.
EFI_STATUS settle_combined_initrd(const iovec* all_initrds, size_t n_initrds, iovec slots[_INITRD_MAX],
                                  Pages* ret_pages, iovec* ret_initrd);
