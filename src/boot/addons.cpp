/*
 * Gathers extra command-line text, devicetrees, initrds and microcode from PE files on the stub's
 * own volume. load_all_addons runs load_addons over the global directory and then over the image's
 * own; each pass lists the names and hands them one by one to load_addon, which has the firmware
 * load the file, checks its sections and copies the payload into the caller's outputs. Those
 * outputs are shared by both passes and only grow. measure_addon works on a collected record and
 * is not called by the loading code.
 */
#include "boot/addons.h"

#include "boot/assert.h"
#include "boot/cmdline.h"
#include "boot/device-path-util.h"
#include "boot/drop-in-dir.h"
#include "boot/efi-globals.h"
#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/pe.h"
#include "boot/secure-boot.h"
#include "boot/util.h"
#include "efi/guids.h"

void named_addon_free_many(named_addon* addons, size_t n)
{
    ASSERT(addons || n == 0);
    if (!addons)
        return;
    for (size_t i = 0; i < n; i++) {
        if (addons[i].filename)
            BS->FreePool(addons[i].filename);
        if (addons[i].blob.iov_base)
            BS->FreePool(addons[i].blob.iov_base);
        addons[i] = named_addon{};
    }
    BS->FreePool(addons);
}

void NamedAddons::append(char16_t* filename, const iovec& blob)
{
    pool_array_append(&items_, &n_, named_addon{filename, blob});
}

bool measure_addon(const named_addon& addon, uint32_t tag, const char* failure_format, int* parameters_measured)
{
    bool measured = false;
    EFI_STATUS err = tpm_log_tagged_event(reinterpret_cast<uintptr_t>(addon.blob.iov_base), addon.blob.iov_len, tag,
                                          addon.filename, &measured);
    if (err != EFI_SUCCESS) {
        log_error_status(err, failure_format, PCR_KERNEL_PARAMETERS, addon.filename);
        return false;
    }
    combine_measured_flag(parameters_measured, measured);
    return true;
}

namespace {

constexpr char16_t GLOBAL_ADDONS_DIR[] = u"\\loader\\addons";
constexpr char16_t ADDON_SUFFIX[] = u".addon.efi";

// What one directory pass collects into; a NULL slot is not collected.
struct AddonOutputs {
    PoolPtr<char16_t>* cmdline;
    NamedAddons* dt;
    NamedAddons* initrd;
    NamedAddons* ucode;
};

// The addon's release text, when it carries one, must be the stub's: the bytes up to the
// first NUL within the section's size, equal as a whole. A text that is only the start of
// the stub's release ("6.1" against "6.10.2") names another kernel.
bool uname_matches(const char* uname, ByteView section)
{
    // Bounded by the section size, since the text need not end in a NUL. The length test comes
    // first, so the comparison reads no further than uname's own length.
    size_t n = strnlen8(reinterpret_cast<const char*>(section.data), section.size);
    return strlen8(uname) == n && str8_compare_n(uname, reinterpret_cast<const char*>(section.data), n) == 0;
}

void append_copy(NamedAddons* list, const char16_t* filename, ByteView section)
{
    // The view points into the image that load_addon unloads on return, so the bytes must be
    // copied; the name is duplicated too, because it belongs to the directory listing.
    void* copy = xmalloc(section.size);
    mem_copy(copy, section.data, section.size);
    list->append(str16_dup(filename), iovec{copy, section.size});
}

void collect_cmdline(PoolPtr<char16_t>* cmdline_addons, const EFI_LOADED_IMAGE_PROTOCOL* addon,
                     const pe_section_vector& section)
{
    PoolPtr<char16_t> text(pe_section_to_str16(addon, section));
    cmdline_sanitize(text.get());
    if (!cmdline_addons->get()) {
        cmdline_addons->reset(text.release());
        return;
    }
    const char16_t* old = cmdline_addons->get();
    // old still points at the string being replaced, so the joined text is built before reset
    // runs. "quiet" then "debug" gives "quiet debug"; an empty old text adds no leading space.
    cmdline_addons->reset(str16_printf_alloc("%ls%ls%ls", old, old[0] ? u" " : u"", text.get()));
}

bool shim_lock_present()
{
    void* shim = nullptr;
    return BS->LocateProtocol(&SHIM_LOCK_GUID, nullptr, &shim) == EFI_SUCCESS && shim;
}

// Loads one addon through the firmware and collects its payload. A failure that ends the
// directory pass is returned; an addon passed over returns EFI_SUCCESS.
EFI_STATUS load_addon(EFI_HANDLE stub_image, EFI_HANDLE volume, const char16_t* directory, const char16_t* name,
                      const char* uname, const AddonOutputs& out)
{
    PoolPtr<char16_t> path(str16_printf_alloc("%ls\\%ls", directory, name));
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> device_path;
    EFI_STATUS err = make_file_device_path(volume, path.get(), device_path.out());
    // This status skips one addon; the other failures, handled below, end the directory pass.
    if (err == EFI_INVALID_PARAMETER) {
        log_error_status(err, "Error making device path for %ls: %m", path.get());
        return EFI_SUCCESS;
    }
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Error making device path for %ls: %m", path.get());

    // Under Secure Boot the shim may vouch for what the firmware's db does not; whatever the
    // verdict, a handle LoadImage gave back is unloaded when this returns.
    bool override = shim_lock_present() && secure_boot_is_enabled();
    LoadedImageHandle image;
    // The override brackets a single LoadImage call and is removed before the status is looked at,
    // so a failed load does not leave it installed.
    if (override)
        security_override_install(shim_validate, nullptr);
    // With no source buffer given, the firmware reads the file from device_path. The image is
    // loaded only so that its sections can be read from memory; it is not started here.
    err = BS->LoadImage(false, stub_image, device_path.get(), nullptr, 0, image.out());
    if (override)
        security_override_remove();
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to read '%ls' from '%ls', ignoring: %m", name, path.get());
        return EFI_SUCCESS;
    }

    EFI_LOADED_IMAGE_PROTOCOL* addon = nullptr;
    err = BS->HandleProtocol(image.get(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&addon));
    // A success without an interface is turned into EFI_NOT_FOUND; returned as it was, it would
    // count as an addon passed over.
    if (err != EFI_SUCCESS || !addon)
        return log_error_status(err != EFI_SUCCESS ? err : EFI_NOT_FOUND, "Failed to find protocol in %ls: %m", name);

    // Zeroed, because memory_size 0 is how the tests below recognise an absent section.
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    err = pe_memory_locate_sections(loaded_image_view(addon), unified_sections, sections);
    // A file with none of the five payload sections takes the same path as one whose sections
    // cannot be located: it is logged and skipped.
    if (err == EFI_SUCCESS && sections[UNIFIED_SECTION_CMDLINE].memory_size == 0 &&
        sections[UNIFIED_SECTION_DTB].memory_size == 0 && sections[UNIFIED_SECTION_DTBAUTO].memory_size == 0 &&
        sections[UNIFIED_SECTION_INITRD].memory_size == 0 && sections[UNIFIED_SECTION_UCODE].memory_size == 0)
        err = EFI_NOT_FOUND;
    if (err != EFI_SUCCESS) {
        log_error_status(err,
                         "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in %ls, ignoring: %m",
                         name);
        return EFI_SUCCESS;
    }
    // Tested before any payload is collected, so a UKI lying in the directory adds nothing, even
    // though its .cmdline or .initrd would get it past the test above.
    if (sections[UNIFIED_SECTION_OVLAN].memory_size > 0) {
        log_error_status(EFI_INVALID_PARAMETER, "%ls is a UKI, not an addon, ignoring.", name);
        return EFI_SUCCESS;
    }
    // Compared only when both sides state a release: with a NULL uname, or an addon without
    // .uname, the addon goes through.
    if (uname && sections[UNIFIED_SECTION_UNAME].memory_size > 0 &&
        !uname_matches(uname, pe_section_view(addon, sections[UNIFIED_SECTION_UNAME]))) {
        log_error_status(EFI_INVALID_PARAMETER, ".uname mismatch between %ls and UKI, ignoring", name);
        return EFI_SUCCESS;
    }

    if (out.cmdline && sections[UNIFIED_SECTION_CMDLINE].memory_size > 0)
        collect_cmdline(out.cmdline, addon, sections[UNIFIED_SECTION_CMDLINE]);
    // .dtbauto wins over .dtb when an addon has both, so at most one devicetree is taken per file.
    const pe_section_vector& dt = sections[UNIFIED_SECTION_DTBAUTO].memory_size > 0 ? sections[UNIFIED_SECTION_DTBAUTO]
                                                                                      : sections[UNIFIED_SECTION_DTB];
    if (out.dt && dt.memory_size > 0)
        append_copy(out.dt, name, pe_section_view(addon, dt));
    if (out.initrd && sections[UNIFIED_SECTION_INITRD].memory_size > 0)
        append_copy(out.initrd, name, pe_section_view(addon, sections[UNIFIED_SECTION_INITRD]));
    if (out.ucode && sections[UNIFIED_SECTION_UCODE].memory_size > 0)
        append_copy(out.ucode, name, pe_section_view(addon, sections[UNIFIED_SECTION_UCODE]));
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char16_t* directory,
                       const char* uname, PoolPtr<char16_t>* cmdline_addons, NamedAddons* dt_addons,
                       NamedAddons* initrd_addons, NamedAddons* ucode_addons)
{
    ASSERT(stub_image);
    ASSERT(loaded_image);
    ASSERT(directory);
    // An image without a device, such as one loaded from a memory buffer, has no directory to
    // search, which is not an error.
    if (!loaded_image->DeviceHandle)
        return EFI_SUCCESS;

    FileHandle root;
    EFI_STATUS err = open_volume(loaded_image->DeviceHandle, root.out());
    // EFI_UNSUPPORTED here and EFI_NOT_FOUND below mean there is nothing to load, so both count as
    // success with nothing collected.
    if (err == EFI_UNSUPPORTED)
        return EFI_SUCCESS;
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Unable to open root directory: %m");

    FileHandle dir;
    err = open_directory(root.get(), directory, dir.out());
    if (err == EFI_NOT_FOUND)
        return EFI_SUCCESS;
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Failed to open addons directory '%ls': %m", directory);

    DropInNames names;
    err = drop_in_dir_list(dir.get(), ADDON_SUFFIX, nullptr, &names);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Failed to read addons directory of loaded image: %m");

    const AddonOutputs out = {cmdline_addons, dt_addons, initrd_addons, ucode_addons};
    for (size_t i = 0; i < names.size(); i++) {
        // Stopping on an error keeps what earlier addons already appended; the outputs are not
        // rolled back.
        err = load_addon(stub_image, loaded_image->DeviceHandle, directory, names.names()[i], uname, out);
        if (err != EFI_SUCCESS)
            return err;
    }
    return EFI_SUCCESS;
}

void load_all_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char* uname,
                     PoolPtr<char16_t>* cmdline_addons, NamedAddons* dt_addons, NamedAddons* initrd_addons,
                     NamedAddons* ucode_addons)
{
    // The global pass comes first, so its command-line text precedes that of the image's own
    // addons: "a" here and "b" there give "a b". An error is only logged, and the second pass
    // still runs.
    EFI_STATUS err = load_addons(stub_image, loaded_image, GLOBAL_ADDONS_DIR, uname, cmdline_addons, dt_addons,
                                 initrd_addons, ucode_addons);
    if (err != EFI_SUCCESS)
        log_error_status(err, "Error loading global addons, ignoring: %m");

    PoolPtr<char16_t> own(image_extra_dir_path(loaded_image->FilePath));
    if (!own)
        return;
    err = load_addons(stub_image, loaded_image, own.get(), uname, cmdline_addons, dt_addons, initrd_addons,
                      ucode_addons);
    if (err != EFI_SUCCESS)
        log_error_status(err, "Error loading UKI-specific addons, ignoring: %m");
}
