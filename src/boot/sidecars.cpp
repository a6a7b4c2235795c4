#include "boot/sidecars.h"

#include "boot/assert.h"
#include "boot/cpio.h"
#include "boot/drop-in-dir.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/ownership.h"
#include "boot/util.h"

namespace {

// Nothing to hand over, and nothing measured: a boot partition without the directory or
// without matching files.
EFI_STATUS empty_archive(iovec* ret_buffer, bool* ret_measured)
{
    *ret_buffer = iovec{};
    if (ret_measured)
        *ret_measured = false;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char16_t* dropin_dir,
                     const char16_t* match_suffix, const char16_t* exclude_suffix, const char* target_dir_prefix,
                     uint32_t dir_mode, uint32_t access_mode, uint32_t tpm_pcr, const char16_t* tpm_description,
                     iovec* ret_buffer, bool* ret_measured)
{
    ASSERT(loaded_image);
    ASSERT(ret_buffer);
    ASSERT(target_dir_prefix);

    if (!loaded_image->DeviceHandle)
        return empty_archive(ret_buffer, ret_measured);

    FileHandle root;
    EFI_STATUS err = open_volume(loaded_image->DeviceHandle, root.out());
    if (err == EFI_UNSUPPORTED)
        return empty_archive(ret_buffer, ret_measured);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Unable to open root directory: %m");

    PoolPtr<char16_t> own_dir;
    if (!dropin_dir) {
        own_dir.reset(image_extra_dir_path(loaded_image->FilePath));
        if (!own_dir)
            return empty_archive(ret_buffer, ret_measured);
        dropin_dir = own_dir.get();
    }

    FileHandle dir;
    err = open_directory(root.get(), dropin_dir, dir.out());
    if (err == EFI_NOT_FOUND)
        return empty_archive(ret_buffer, ret_measured);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Failed to open extra directory of loaded image: %m");

    DropInNames items;
    err = drop_in_dir_list(dir.get(), match_suffix, exclude_suffix, &items);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Failed to read extra directory of loaded image: %m");
    if (items.size() == 0)
        return empty_archive(ret_buffer, ret_measured);

    uint32_t inode = 1;
    PoolPtr<uint8_t> archive;
    uint8_t** buffer = archive.out();
    size_t size = 0;
    err = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, buffer, &size);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Failed to pack cpio prefix: %m");

    for (size_t i = 0; i < items.size(); i++) {
        const char16_t* name = items.names()[i];
        PoolPtr<char> contents;
        size_t contents_size = 0;
        // Nothing on the boot partition stops the boot: a file that cannot be read, one
        // too large for an archive entry (4 GiB or more) and one the pool has no room for
        // are left out.
        err = file_read(dir.get(), name, contents.out(), &contents_size, UINT32_MAX);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Failed to read %ls, ignoring: %m", name);
            continue;
        }
        err = pack_cpio_one(name, contents.get(), contents_size, target_dir_prefix, access_mode, &inode, buffer,
                            &size);
        if (err != EFI_SUCCESS)
            return log_error_status(err, "Failed to pack cpio file %ls: %m", name);
    }

    err = pack_cpio_trailer(buffer, &size);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Failed to pack cpio trailer: %m");

    bool measured = false;
    err = tpm_log_ipl_event(tpm_pcr, reinterpret_cast<uintptr_t>(archive.get()), size, tpm_description, &measured);
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Unable to add cpio TPM measurement for PCR %u (%ls), ignoring: %m", tpm_pcr,
                                tpm_description);

    *ret_buffer = iovec{archive.release(), size};
    if (ret_measured)
        *ret_measured = measured;
    return EFI_SUCCESS;
}

void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, iovec initrds[_INITRD_MAX],
                              int* parameters_measured, int* sysext_measured, int* confext_measured)
{
    ASSERT(loaded_image);
    ASSERT(initrds);
    ASSERT(parameters_measured);
    ASSERT(sysext_measured);
    ASSERT(confext_measured);

    enum class flag { parameters, sysext, confext };
    static const struct {
        initrd_slot slot;
        const char16_t* dropin_dir;  // NULL: the image's own drop-in directory
        const char16_t* match;
        const char16_t* exclude;
        const char* target;
        uint32_t dir_mode;
        uint32_t file_mode;
        uint32_t pcr;
        const char16_t* description;
        flag combines_into;
    } kinds[] = {
        {INITRD_CREDENTIAL, nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, PCR_KERNEL_PARAMETERS,
         u"Credentials initrd", flag::parameters},
        {INITRD_GLOBAL_CREDENTIAL, u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500,
         0400, PCR_KERNEL_PARAMETERS, u"Global credentials initrd", flag::parameters},
        {INITRD_SYSEXT, nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, PCR_INITRD_SYSEXTS,
         u"System extension initrd", flag::sysext},
        {INITRD_CONFEXT, nullptr, u".confext.raw", nullptr, ".extra/confext", 0555, 0444, PCR_KERNEL_PARAMETERS,
         u"Configuration extension initrd", flag::confext},
    };

    for (const auto& k : kinds) {
        bool measured = false;
        iovec archive = {};
        EFI_STATUS err = pack_cpio(loaded_image, k.dropin_dir, k.match, k.exclude, k.target, k.dir_mode, k.file_mode,
                                   k.pcr, k.description, &archive, &measured);
        initrds[k.slot] = archive;
        // A failed archive leaves its slot empty; credentials leave the flag as it was,
        // the extension flags end at -1.
        switch (k.combines_into) {
        case flag::parameters:
            if (err == EFI_SUCCESS)
                combine_measured_flag(parameters_measured, measured);
            break;
        case flag::sysext:
            *sysext_measured = err == EFI_SUCCESS ? measured : -1;
            break;
        case flag::confext:
            *confext_measured = err == EFI_SUCCESS ? measured : -1;
            break;
        }
    }
}
