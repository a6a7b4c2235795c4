#include "boot/measure.h"

// Not built yet: every call succeeds without measuring, as on a machine without a TPM or
// confidential-computing service.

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
