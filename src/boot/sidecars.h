#pragma once
// Sidecar initrds: credentials, system extensions and configuration extensions from the
// drop-in directories, each kind packed into one archive, measured and given a slot.

#include <stdint.h>

#include "boot/initrds.h"
#include "boot/iovec.h"
#include "efi/protocols/loaded_image.h"
#include "efi/status.h"

// One archive of the matching files of a directory on the image's volume (dropin_dir, or
// when NULL the image's own drop-in directory), in name order below target_dir_prefix,
// measured as one EV_IPL event into tpm_pcr. A volume without a file system, a missing
// directory or no matching file give an empty view, measured false. *ret_buffer (a pool
// buffer then owned by the caller) and *ret_measured are written on success only; every
// failure is logged.
EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char16_t* dropin_dir,
                     const char16_t* match_suffix, const char16_t* exclude_suffix, const char* target_dir_prefix,
                     uint32_t dir_mode, uint32_t access_mode, uint32_t tpm_pcr, const char16_t* tpm_description,
                     iovec* ret_buffer, bool* ret_measured);

// Slots 2 to 5. The credentials archives combine into parameters_measured; the two
// extension flags end at the result of their packing, or -1 when it failed.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, iovec initrds[_INITRD_MAX],
                              int* parameters_measured, int* sysext_measured, int* confext_measured);
