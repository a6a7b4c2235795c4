#include "boot/export-vars.h"

#include "boot/efivars.h"
#include "boot/measure.h"
#include "efi/guids.h"

// Not built yet: nothing is exported.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image)
{
}

// Not built yet: nothing is exported.
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t profile)
{
}

void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured, int confext_measured)
{
    const struct {
        int flag;
        const char16_t* name;
        uint32_t pcr;
    } pcrs[] = {
        {sections_measured, u"StubPcrKernelImage", PCR_KERNEL_IMAGE},
        {parameters_measured, u"StubPcrKernelParameters", PCR_KERNEL_PARAMETERS},
        {sysext_measured, u"StubPcrInitRDSysExts", PCR_INITRD_SYSEXTS},
        {confext_measured, u"StubPcrInitRDConfExts", PCR_KERNEL_PARAMETERS},
    };
    for (const auto& p : pcrs)
        if (p.flag == 1)
            efivar_set_uint64_str16(&LOADER_INTERFACE_VENDOR_GUID, p.name, p.pcr);
}
