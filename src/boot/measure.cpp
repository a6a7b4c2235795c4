#include "boot/measure.h"

#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/ownership.h"

// The measuring routines are not built yet: every call succeeds without measuring, as on
// a machine without a TPM or confidential-computing service.

namespace {

EFI_STATUS nothing_measured(bool* ret_measured)
{
    if (ret_measured)
        *ret_measured = false;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, uint64_t buffer, size_t buffer_size, const char16_t* description,
                             bool* ret_measured)
{
    return nothing_measured(ret_measured);
}

EFI_STATUS tpm_log_ipl_event_ascii(uint64_t buffer, size_t buffer_size, const char* description, bool* ret_measured)
{
    return nothing_measured(ret_measured);
}

EFI_STATUS tpm_log_load_options(const char16_t* cmdline, bool* ret_measured)
{
    return nothing_measured(ret_measured);
}

EFI_STATUS tpm_log_tagged_event(uint64_t buffer, size_t buffer_size, uint32_t event_id, const char16_t* description,
                                bool* ret_measured)
{
    return nothing_measured(ret_measured);
}

void measure_profile(uint32_t profile, int* parameters_measured)
{
    PoolPtr<char16_t> text(str16_printf_alloc("%u", profile));
    bool measured = false;
    // A failure is reported by the measurement itself; the flag records it.
    if (tpm_log_tagged_event(reinterpret_cast<uintptr_t>(text.get()), (strlen16(text.get()) + 1) * sizeof(char16_t),
                             PROFILE_EVENT_TAG_ID, text.get(), &measured) != EFI_SUCCESS)
        measured = false;
    combine_measured_flag(parameters_measured, measured);
}

// Not built yet: nothing is measured.
int measure_sections(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                     const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1])
{
    return -1;
}
