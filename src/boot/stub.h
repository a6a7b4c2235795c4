#pragma once
// The stub's entry point and its boot flow.

#include <stdint.h>

#include "boot/initrds.h"
#include "boot/pe.h"
#include "efi/system_table.h"

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

// Finds the payload, settles command line and initrd, and starts the kernel image.
EFI_STATUS run(EFI_HANDLE image);

// Steps of run.
int measure_sections(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                     const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1]);
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image);
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t profile);
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, iovec initrds[_INITRD_MAX],
                              int* parameters_measured, int* sysext_measured, int* confext_measured);
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                               const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1],
                               iovec initrds[_INITRD_MAX]);
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                             const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1], iovec initrds[_INITRD_MAX]);
// The StubPcr variables for the flags that ended at 1.
void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured, int confext_measured);
