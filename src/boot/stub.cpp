#include "boot/stub.h"

#include "boot/addons.h"
#include "boot/cmdline.h"
#include "boot/devicetree.h"
#include "boot/efi-globals.h"
#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/efivars.h"
#include "boot/export-vars.h"
#include "boot/kernel-handover.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/ownership.h"
#include "boot/splash.h"
#include "efi/guids.h"

namespace {

// Everything run holds; the destructor is run's clean-up, on every return path.
struct StubRun {
    EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
    char16_t* cmdline = nullptr;
    uint32_t profile = 0;
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    char* uname = nullptr;
    char16_t* cmdline_addons = nullptr;
    named_addon* dt_addons = nullptr;
    size_t n_dt_addons = 0;
    named_addon* initrd_addons = nullptr;
    size_t n_initrd_addons = 0;
    named_addon* ucode_addons = nullptr;
    size_t n_ucode_addons = 0;
    devicetree_state devicetree = {};
    iovec initrds[_INITRD_MAX] = {};
    iovec* all_initrds = nullptr;
    size_t n_initrds = 0;
    iovec combined_initrd = {};
    Pages combined_pages;
    int sections_measured = -1, parameters_measured = -1, sysext_measured = -1, confext_measured = -1;
    // Once the initrd is being joined, the console goes back to text mode at the end.
    bool restore_text_mode = false;

    StubRun() = default;
    StubRun(const StubRun&) = delete;
    StubRun& operator=(const StubRun&) = delete;
    ~StubRun()
    {
        if (restore_text_mode)
            console_graphics_mode(false);
        combined_pages.reset();
        named_addon_free_many(ucode_addons, n_ucode_addons);
        named_addon_free_many(initrd_addons, n_initrd_addons);
        named_addon_free_many(dt_addons, n_dt_addons);
        free_pool(all_initrds);
        free_pool(uname);
        initrds_free(initrds);
        free_pool(cmdline_addons);
        free_pool(cmdline);
        devicetree_cleanup(&devicetree);
    }

    static void free_pool(void* p)
    {
        if (p)
            BS->FreePool(p);
    }
};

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

}  // namespace

// Steps whose work is not built yet: each does nothing and measures nothing.

int measure_sections(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                     const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1])
{
    return -1;
}

void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image)
{
}

void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t profile)
{
}

void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, iovec initrds[_INITRD_MAX],
                              int* parameters_measured, int* sysext_measured, int* confext_measured)
{
    *sysext_measured = -1;
    *confext_measured = -1;
}

void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                               const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1],
                               iovec initrds[_INITRD_MAX])
{
}

void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                             const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1], iovec initrds[_INITRD_MAX])
{
    const struct {
        unified_section section;
        initrd_slot slot;
    } embedded[] = {
        {UNIFIED_SECTION_INITRD, INITRD_BASE},
        {UNIFIED_SECTION_UCODE, INITRD_UCODE},
    };
    for (const auto& e : embedded) {
        ByteView v = pe_section_view(loaded_image, sections[e.section]);
        initrds[e.slot] = iovec{const_cast<uint8_t*>(v.data), v.size};
    }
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

EFI_STATUS run(EFI_HANDLE image)
{
    StubRun r;

    EFI_STATUS err =
        BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&r.loaded_image));
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");

    process_arguments(image, r.loaded_image, &r.cmdline, &r.profile);

    err = find_sections(r.loaded_image, r.profile, r.sections);
    if (err != EFI_SUCCESS)
        return err;

    if (r.profile != 0)
        measure_profile(r.profile, &r.parameters_measured);
    r.sections_measured = measure_sections(r.loaded_image, r.sections);
    if (r.sections[UNIFIED_SECTION_SPLASH].memory_size > 0)
        display_splash(r.loaded_image, r.sections);
    refresh_random_seed(r.loaded_image);
    r.uname = pe_section_to_str8(r.loaded_image, r.sections[UNIFIED_SECTION_UNAME]);

    settle_command_line(r.loaded_image, r.sections, &r.cmdline, &r.parameters_measured);
    load_all_addons(image, r.loaded_image, r.uname, &r.cmdline_addons, &r.dt_addons, &r.n_dt_addons,
                    &r.initrd_addons, &r.n_initrd_addons, &r.ucode_addons, &r.n_ucode_addons);
    cmdline_append_addons(&r.cmdline, r.cmdline_addons, &r.parameters_measured);
    if (!confidential_vm_detect())
        cmdline_append_smbios_extra(&r.cmdline, &r.parameters_measured);

    export_common_variables(r.loaded_image);
    export_stub_variables(r.loaded_image, r.profile);

    install_embedded_devicetree(&r.devicetree, r.loaded_image, r.sections);
    install_addon_devicetrees(&r.devicetree, r.dt_addons, r.n_dt_addons, &r.parameters_measured);

    generate_sidecar_initrds(r.loaded_image, r.initrds, &r.parameters_measured, &r.sysext_measured,
                             &r.confext_measured);
    generate_embedded_initrds(r.loaded_image, r.sections, r.initrds);
    lookup_embedded_initrds(r.loaded_image, r.sections, r.initrds);
    r.all_initrds = build_all_initrds(r.initrds, r.ucode_addons, r.n_ucode_addons, r.initrd_addons,
                                      r.n_initrd_addons, &r.parameters_measured, &r.n_initrds);
    export_pcr_variables(r.sections_measured, r.parameters_measured, r.sysext_measured, r.confext_measured);

    r.restore_text_mode = true;
    if (r.n_initrds == 1)
        r.combined_initrd = r.all_initrds[0];  // handed over as it is: no copy, no padding
    else if (r.n_initrds > 1) {
        size_t size;
        err = combine_initrds(r.all_initrds, r.n_initrds, &r.combined_pages, &size);
        if (err != EFI_SUCCESS)
            return err;
        r.combined_initrd = iovec{r.combined_pages.ptr(), size};
        initrds_free(r.initrds);
    }

    ByteView kernel = pe_section_view(r.loaded_image, r.sections[UNIFIED_SECTION_OVLAN]);
    return ovlan_exec(image, r.cmdline, iovec{const_cast<uint8_t*>(kernel.data), kernel.size}, r.combined_initrd);
}

// Not itself protected: the guard changes while it runs.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image,
                                                                             EFI_SYSTEM_TABLE* system_table)
{
    ST = system_table;
    BS = system_table->BootServices;
    RT = system_table->RuntimeServices;
    stack_guard_seed();

    EFI_STATUS err = run(image);
    log_wait();
    return err;
}
