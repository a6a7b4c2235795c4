/*
 * Carries the boot from the firmware's call to the start of the kernel. stub_entry sets the global
 * firmware tables and seeds the stack guard, then run collects the command line, devicetrees and
 * initrds and passes the kernel section to ovlan_exec. What run gathers lives in one StubRun on
 * its stack, so every return releases what has been acquired so far. Several steps update the same
 * command line, initrd slots or measurement results, which makes their order part of the
 * behaviour.
 */
#include "boot/stub.h"

#include "boot/addons.h"
#include "boot/cmdline.h"
#include "boot/confidential-vm.h"
#include "boot/cpio.h"
#include "boot/devicetree.h"
#include "boot/efi-globals.h"
#include "boot/export-vars.h"
#include "boot/initrds.h"
#include "boot/kernel-handover.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/ownership.h"
#include "boot/pe.h"
#include "boot/random-seed.h"
#include "boot/sidecars.h"
#include "boot/splash.h"
#include "efi/guids.h"

namespace {

// Everything run holds, each part with its owner. Members are destroyed in the reverse
// order of their declaration, so the clean-up runs from the last member up: the console
// back in text mode, the joined initrd, the addons, the initrd views, uname, the slots,
// the command lines, and last the devicetree table put back.
struct StubRun {
    devicetree_state devicetree;
    PoolPtr<char16_t> cmdline;
    PoolPtr<char16_t> cmdline_addons;
    InitrdSlots initrds;
    PoolPtr<char> uname;
    PoolPtr<iovec> all_initrds;
    size_t n_initrds = 0;
    NamedAddons dt_addons;
    NamedAddons initrd_addons;
    NamedAddons ucode_addons;
    Pages combined_pages;
    TextModeAtExit text_mode;

    // The members from here on have no clean-up of their own; loaded_image is the firmware's
    // interface and is not freed.
    EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
    uint32_t profile = 0;
    // Zeroed at the start, so an entry that is not filled in has memory_size 0, which run takes as
    // "no splash".
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    iovec combined_initrd = {};
    // Each stays at -1 until a measuring step stores its result.
    int sections_measured = -1, parameters_measured = -1, sysext_measured = -1, confext_measured = -1;
};

}  // namespace

EFI_STATUS run(EFI_HANDLE image)
{
    StubRun r;

    EFI_STATUS err =
        BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&r.loaded_image));
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");

    // This has to come before find_sections, which needs the profile number it stores.
    process_arguments(image, r.loaded_image, r.cmdline.out(), &r.profile);

    err = find_sections(r.loaded_image, r.profile, r.sections);
    if (err != EFI_SUCCESS)
        return err;

    if (r.profile != 0)
        measure_profile(r.profile, &r.parameters_measured);
    r.sections_measured = measure_sections(r.loaded_image, r.sections);
    if (r.sections[UNIFIED_SECTION_SPLASH].memory_size > 0)
        display_splash(r.loaded_image, r.sections);
    refresh_random_seed(r.loaded_image);
    // Read before the addons are loaded, because load_all_addons takes it as an argument.
    r.uname.reset(pe_section_to_str8(r.loaded_image, r.sections[UNIFIED_SECTION_UNAME]));

    // This and the appending steps below work on the same r.cmdline in turn, so moving one changes
    // the final text.
    settle_command_line(r.loaded_image, r.sections, r.profile, &r.cmdline, &r.parameters_measured);
    load_all_addons(image, r.loaded_image, r.uname.get(), &r.cmdline_addons, &r.dt_addons, &r.initrd_addons,
                    &r.ucode_addons);
    cmdline_append_addons(&r.cmdline, r.cmdline_addons.get(), &r.parameters_measured);
    // SMBIOS data comes from the host of a virtual machine, so a confidential guest leaves it out
    // of its command line.
    if (!confidential_vm_detect())
        cmdline_append_smbios_extra(&r.cmdline, &r.parameters_measured);

    export_common_variables(r.loaded_image);
    export_stub_variables(r.loaded_image, r.profile);

    // The embedded devicetree goes in before those of the addons; both steps share one state,
    // which also serves the clean-up.
    install_embedded_devicetree(&r.devicetree, r.loaded_image, r.sections);
    install_addon_devicetrees(&r.devicetree, r.dt_addons.data(), r.dt_addons.size(), &r.parameters_measured);

    // The next three calls are given the same slots, and build_all_initrds reads them, so it has
    // to follow all three.
    generate_sidecar_initrds(r.loaded_image, r.initrds.slots, &r.parameters_measured, &r.sysext_measured,
                             &r.confext_measured);
    generate_embedded_initrds(r.loaded_image, r.sections, r.initrds.slots);
    lookup_embedded_initrds(r.loaded_image, r.sections, r.initrds.slots);
    r.all_initrds.reset(build_all_initrds(r.initrds.slots, r.ucode_addons.data(), r.ucode_addons.size(),
                                          r.initrd_addons.data(), r.initrd_addons.size(), &r.parameters_measured,
                                          &r.n_initrds));
    // build_all_initrds is the last step that may update a measurement result; exporting any
    // earlier could miss it.
    export_pcr_variables(r.sections_measured, r.parameters_measured, r.sysext_measured, r.confext_measured);

    err = settle_combined_initrd(r.all_initrds.get(), r.n_initrds, r.initrds.slots, &r.combined_pages,
                                 &r.combined_initrd);
    if (err != EFI_SUCCESS)
        return err;

    // From here on, leaving run puts the console back in text mode, which matters when ovlan_exec
    // returns.
    r.text_mode.arm();
    // The view refers to the kernel inside the loaded image; the cast is needed only because iovec
    // holds a non-const pointer.
    ByteView kernel = pe_section_view(r.loaded_image, r.sections[UNIFIED_SECTION_OVLAN]);
    return ovlan_exec(image, r.cmdline.get(), iovec{const_cast<uint8_t*>(kernel.data), kernel.size},
                      r.combined_initrd);
}

// Not itself protected: the guard changes while it runs.
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image,
                                                                             EFI_SYSTEM_TABLE* system_table)
{
    // Set before anything else, since run and its helpers reach the firmware through these
    // globals.
    ST = system_table;
    BS = system_table->BootServices;
    RT = system_table->RuntimeServices;
    stack_guard_seed();

    EFI_STATUS err = run(image);
    // By now run has returned and its clean-up is done, so messages logged during either get their
    // reading time before the firmware takes over.
    log_wait();
    return err;
}
