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
    void* orig = nullptr;           // the table that was current before the last install

    devicetree_state() = default;
    ~devicetree_state() { devicetree_cleanup(this); }
    devicetree_state(const devicetree_state&) = delete;
    devicetree_state& operator=(const devicetree_state&) = delete;
};

void install_embedded_devicetree(devicetree_state* state, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                 const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1]);
void install_addon_devicetrees(devicetree_state* state, const named_addon* dt_addons, size_t n_dt_addons,
                               int* parameters_measured);
