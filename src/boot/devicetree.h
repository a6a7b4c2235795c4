#pragma once
// Installing the image's or an addon's devicetree as the firmware's devicetree table,
// and putting the previous table back at the end.

#include <stddef.h>

#include "boot/addons.h"
#include "boot/pe.h"
#include "efi/memory.h"

struct devicetree_state;

// Puts the previous table back and, once that succeeded, frees the copy.
void devicetree_cleanup(devicetree_state* state);

// What was installed; undone when the owner goes out of scope.
struct devicetree_state {
    EFI_PHYSICAL_ADDRESS addr = 0;  // the installed copy
    size_t pages = 0;               // 0: nothing to undo
    void* orig = nullptr;           // the table that was current before the first install

    devicetree_state() = default;
    ~devicetree_state() { devicetree_cleanup(this); }
    devicetree_state(const devicetree_state&) = delete;
    devicetree_state& operator=(const devicetree_state&) = delete;
};

// Installs a copy of the blob, with the firmware's fix-ups applied, as the devicetree
// table. Only a successful install changes the state: the first one records the table it
// replaced, a later one frees the copy it replaced.
EFI_STATUS devicetree_install_from_memory(devicetree_state* state, const void* blob, size_t length);

// Steps of the stub's flow: the image's ".dtbauto" (when one was chosen) or ".dtb"; then
// each devicetree addon in turn, measured into PCR 12 before it is installed. Failures are
// logged and passed over; a failed measurement ends the addons.
void install_embedded_devicetree(devicetree_state* state, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                 const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1]);
void install_addon_devicetrees(devicetree_state* state, const named_addon* dt_addons, size_t n_dt_addons,
                               int* parameters_measured);
