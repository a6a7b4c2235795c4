#pragma once
// The loader-interface variables: those a boot manager may already have set, the stub's
// own, and the PCRs it measured into.

#include <stdint.h>

#include "efi/protocols/loaded_image.h"

void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image);
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t profile);

// The StubPcr variables for the measured flags that ended at 1.
void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured, int confext_measured);
