#include "boot/random-seed.h"

// Not built yet: the seed is not refreshed and no table is installed.
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image)
{
}
