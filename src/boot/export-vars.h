#pragma once
// The loader-interface variables a boot manager may already have set.

#include "efi/protocols/loaded_image.h"

void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image);
