#pragma once
// Sidecar initrds: credentials, system extensions and configuration extensions from the
// drop-in directories, each kind packed into one archive, measured and given a slot.

#include "boot/initrds.h"
#include "efi/protocols/loaded_image.h"

// Slots 2 to 5. The credentials archives combine into parameters_measured; the two
// extension flags end at the result of their packing, or -1 when it failed.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, iovec initrds[_INITRD_MAX],
                              int* parameters_measured, int* sysext_measured, int* confext_measured);
