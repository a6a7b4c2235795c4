#include "boot/cpio.h"

// Not built yet: no archive is packed.
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                               const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1],
                               iovec initrds[_INITRD_MAX])
{
}
