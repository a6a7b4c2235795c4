#include "boot/sidecars.h"

// Not built yet: no archive is packed, and neither extension PCR is reported.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, iovec initrds[_INITRD_MAX],
                              int* parameters_measured, int* sysext_measured, int* confext_measured)
{
    *sysext_measured = -1;
    *confext_measured = -1;
}
