#pragma once
// Measurements into the TPM (EFI_TCG2_PROTOCOL) and into confidential-computing
// registers (EFI_CC_MEASUREMENT_PROTOCOL), each with an event-log entry. The records are
// those of efi/tcg_event_record.h, the layout the kernel image's EFI stub writes too.

#include <stddef.h>
#include <stdint.h>

#include "boot/pe.h"
#include "efi/protocols/loaded_image.h"
#include "efi/protocols/tcg2.h"
#include "efi/status.h"

inline constexpr uint32_t PCR_KERNEL_IMAGE = 11;
inline constexpr uint32_t PCR_KERNEL_PARAMETERS = 12;
inline constexpr uint32_t PCR_INITRD_SYSEXTS = 13;
// As a PCR index: measurement switched off.
inline constexpr uint32_t PCR_NONE = UINT32_MAX;

inline constexpr uint32_t PROFILE_EVENT_TAG_ID = 0x13aed6db;
inline constexpr uint32_t DTB_ADDON_EVENT_TAG_ID = 0x6c46f751;
inline constexpr uint32_t UCODE_ADDON_EVENT_TAG_ID = 0xdac08e1a;
inline constexpr uint32_t INITRD_ADDON_EVENT_TAG_ID = 0x49dffe0f;

// Measured flags of the stub: -1 nothing recorded yet, 0, 1. A new result m turns -1
// into m and otherwise keeps 1 only while every result was true.
inline void combine_measured_flag(int* flag, bool measured) {
    *flag = (*flag < 0 ? 1 : *flag) && measured ? 1 : 0;
}

// The TPM's protocol when a TPM is present, else NULL.
EFI_TCG2_PROTOCOL* tcg2_protocol_find();

// Each measuring routine writes *ret_measured (when given) false on entry and true only
// once it returns EFI_SUCCESS having measured something: a failed measurement never
// counts as measured, whatever the caller does with the status.

// An EV_IPL event: the buffer hashed into `pcrindex`, the UCS-2 description (with its
// NUL) as the event data. Through the confidential-computing service (into the register
// the PCR maps to) and through the TPM, each when present, in that order. PCR_NONE
// measures nothing.
EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, uint64_t buffer, size_t buffer_size, const char16_t* description,
                             bool* ret_measured);
// The same into PCR 11, with a UTF-8 description.
EFI_STATUS tpm_log_ipl_event_ascii(uint64_t buffer, size_t buffer_size, const char* description, bool* ret_measured);
// A command line, its NUL included, into PCR 12, described by itself; logs a failure.
EFI_STATUS tpm_log_load_options(const char16_t* cmdline, bool* ret_measured);
// An EV_EVENT_TAG event into PCR 12, through the TPM only: the tag and the UCS-2
// description (with its NUL) as the tag data.
EFI_STATUS tpm_log_tagged_event(uint64_t buffer, size_t buffer_size, uint32_t event_id, const char16_t* description,
                                bool* ret_measured);

// Steps of the stub's flow.

// The selected profile's decimal text, its NUL included, as a tagged event; the result
// combined into parameters_measured.
void measure_profile(uint32_t profile, int* parameters_measured);

// The image's own present sections into PCR 11 (".pcrsig" excepted), in unified-section
// order, each as its name (with the NUL) and then its contents as loaded: -1 when none
// was present, 1 when every measurement happened, else 0.
int measure_sections(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                     const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1]);
