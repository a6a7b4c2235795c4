#pragma once
// The random seed: the entropy the stub can reach, mixed into a new seed for the seed file
// on the EFI system partition and into the random-seed table for the kernel.

#include "efi/protocols/loaded_image.h"
#include "efi/protocols/simple_file_system.h"

// One refresh per boot; every failure only means that no refresh happens.
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image);

// The refresh on the EFI system partition whose root directory is given: hashes the
// previous table, the firmware's randomness, the system token, "\loader\random-seed",
// the monotonic count and the time; rewrites the file's first 32 bytes with a seed
// derived from the digest and zeroes the rest; then installs a table with another seed
// derived from it and retires the previous table. Every secret is zeroed before its
// memory is released.
void process_random_seed(EFI_FILE_PROTOCOL* root);
