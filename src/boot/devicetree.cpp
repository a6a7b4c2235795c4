#include "boot/devicetree.h"

#include "boot/efi-globals.h"
#include "efi/guids.h"

// Installing is not built yet: nothing is installed, so nothing is restored.

void install_embedded_devicetree(devicetree_state* state, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                 const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1])
{
}

void install_addon_devicetrees(devicetree_state* state, const named_addon* dt_addons, size_t n_dt_addons,
                               int* parameters_measured)
{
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
