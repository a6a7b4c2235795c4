#pragma once
// The random seed: the entropy the stub can reach, mixed into a new seed for the seed file
// on the EFI system partition and into the random-seed table for the kernel.

#include "efi/protocols/loaded_image.h"

// One refresh per boot; every failure only means that no refresh happens.
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image);
