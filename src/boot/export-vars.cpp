#include "boot/export-vars.h"

// Not built yet: nothing is exported.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image)
{
}
