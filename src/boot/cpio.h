#pragma once
// cpio archives in the newc format, appended to the initrd: the writer, and the one-file
// archives of the image's embedded files.

#include "boot/initrds.h"
#include "boot/pe.h"
#include "efi/protocols/loaded_image.h"

// Slots 6 to 9: ".pcrsig", ".pcrpkey", ".profile" and ".osrel", each packed as one file
// under ".extra"; not measured. A failure leaves its slot empty.
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                               const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1],
                               iovec initrds[_INITRD_MAX]);
