/*
 * Decides from the PE headers how a kernel image is entered, then loads and starts it. ovlan_exec
 * asks kernel_choose_entry for the way and passes control either to the legacy handover or to
 * load_and_start. The latter loads the image from memory, attaches the command line, publishes the
 * initrd through InitrdProvider and starts the image, with the ".compat" entry as a fallback. The
 * firmware calls back into validate_payload during loading and into initrd_load_file when the
 * initrd is requested, so the kernel and initrd buffers must outlive those calls.
 */
#include "boot/kernel-handover.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/efi-handover.h"
#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/ownership.h"
#include "boot/pe.h"
#include "boot/secure-boot.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "efi/protocols/loaded_image.h"

namespace {

// Optional-header fields read by the hand-over (same offsets for PE32 and PE32+).
constexpr size_t OPTIONAL_HEADER_MAJOR_IMAGE_VERSION = 44;
constexpr size_t OPTIONAL_HEADER_SIZE_OF_IMAGE = 56;

constexpr uint8_t COMPAT_ENTRY_TYPE_ENTRY_POINT = 1;
// An entry point record is one byte of type, one of size, two of machine and four of entry
// address, 8 bytes in all.
constexpr size_t COMPAT_ENTRY_MIN_SIZE = 8;

// The x86-64 entry point listed in a ".compat" table, or 0.
uint32_t compat_entry_point(ByteView table)
{
    // The subtraction cannot wrap, because off advances only by sizes already checked against what
    // is left of the table.
    for (size_t off = 0; table.size - off >= COMPAT_ENTRY_MIN_SIZE;) {
        uint8_t type = table.data[off], size = table.data[off + 1];
        // Type 0 ends the table. A size of 0 would keep the loop on the same entry forever, and a
        // size beyond the rest would carry off past the end.
        if (type == 0 || size == 0 || size > table.size - off)
            break;
        uint16_t machine;
        uint32_t entry;
        table.read(off + 2, &machine);
        table.read(off + 4, &entry);
        if (type == COMPAT_ENTRY_TYPE_ENTRY_POINT && size >= COMPAT_ENTRY_MIN_SIZE && machine == PE_MACHINE_X64)
            return entry;
        // Entries of other types or machines are stepped over by their own size: one of 12 bytes
        // at offset 0 puts the next at offset 12.
        off += size;
    }
    return 0;
}

// The LoadFile2 provider on the initrd device path, removed when the owner goes out of scope.
class InitrdProvider {
public:
    InitrdProvider() = default;
    // A copy would uninstall the same interfaces and free the same loader a second time.
    InitrdProvider(const InitrdProvider&) = delete;
    InitrdProvider& operator=(const InitrdProvider&) = delete;
    ~InitrdProvider()
    {
        // A null handle means install was not called or did not succeed, so there is nothing to
        // undo.
        if (!handle_)
            return;
        void* loader = nullptr;
        if (BS->HandleProtocol(handle_, &EFI_LOAD_FILE2_PROTOCOL_GUID, &loader) != EFI_SUCCESS)
            return;
        // The loader is freed only once the firmware has let go of it. If uninstalling fails, the
        // protocol database still points at it, and freeing it would leave a dangling interface.
        if (BS->UninstallMultipleProtocolInterfaces(handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, &initrd_device_path,
                                                    &EFI_LOAD_FILE2_PROTOCOL_GUID, loader, nullptr) ==
            EFI_SUCCESS)
            BS->FreePool(loader);
    }

    EFI_STATUS install(const iovec& initrd)
    {
        // LocateDevicePath moves the pointer it is given along the path, so it gets a local one.
        const EFI_DEVICE_PATH_PROTOCOL* dp = &initrd_device_path.vendor.Header;
        EFI_HANDLE existing;
        // Only EFI_NOT_FOUND shows that nobody serves this path yet. Any other result, success
        // included, is taken as an existing provider, and the initrd is not registered.
        if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &existing) != EFI_NOT_FOUND)
            return EFI_ALREADY_STARTED;

        // PoolPtr frees the loader if installation fails; after success, release() hands it to the
        // installed interface until the destructor runs. The loader holds only the initrd's
        // address and length, so the initrd memory must stay in place meanwhile.
        PoolPtr<initrd_loader> loader(xnew_zeroed<initrd_loader>());
        loader.get()->load_file.LoadFile = initrd_load_file;
        loader.get()->address = reinterpret_cast<uintptr_t>(initrd.iov_base);
        loader.get()->length = initrd.iov_len;

        // A null handle asks the firmware to create a new one.
        EFI_HANDLE handle = nullptr;
        EFI_STATUS err = BS->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                               &initrd_device_path, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                                               loader.get(), nullptr);
        if (err != EFI_SUCCESS)
            return err;
        loader.release();
        handle_ = handle;
        return EFI_SUCCESS;
    }

private:
    EFI_HANDLE handle_ = nullptr;
};

EFI_STATUS load_and_start(EFI_HANDLE parent, const char16_t* cmdline, const iovec& kernel, const iovec& initrd,
                          uint32_t compat_entry)
{
    ASSERT(kernel.iov_base);
    vendor_media_device_path payload_device_path = make_vendor_media_device_path(PAYLOAD_MEDIA_GUID);
    // The check refers to locals of this function, which is enough because the override is in
    // place only during LoadImage.
    payload_check check = {kernel.iov_base, kernel.iov_len, &payload_device_path.vendor.Header};

    // Read once, so that installing and removing the override always go together.
    bool secure_boot = secure_boot_is_enabled();
    if (secure_boot)
        security_override_install(validate_payload, &check);
    LoadedImageHandle image;
    EFI_STATUS err = BS->LoadImage(false, parent, &payload_device_path.vendor.Header, kernel.iov_base,
                                   kernel.iov_len, image.out());
    // Removal comes before the status is looked at, so no return path leaves the override
    // installed.
    if (secure_boot)
        security_override_remove();
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Error loading kernel image: %m");

    EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
    err = BS->HandleProtocol(image.get(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&loaded_image));
    if (err != EFI_SUCCESS)
        return log_error_status(err, "Error getting kernel loaded image protocol: %m");

    if (cmdline) {
        loaded_image->LoadOptions = const_cast<char16_t*>(cmdline);
        // The size is in bytes and includes the NUL: "quiet" is 6 units, so 12 bytes. The text is
        // not copied here and must live as long as the kernel may read it.
        loaded_image->LoadOptionsSize = static_cast<UINT32>((strlen16(cmdline) + 1) * sizeof(char16_t));
    }

    // Declared at function level so that the initrd stays published through StartImage and the
    // fallback entry below. Being declared after image, it is destroyed before it.
    InitrdProvider provider;
    if (iovec_is_set(initrd)) {
        err = provider.install(initrd);
        if (err != EFI_SUCCESS)
            return log_error_status(err, "Error registering initrd: %m");
    }

    // Gives pending messages time to be read before the kernel takes over the console.
    log_wait();
    err = BS->StartImage(image.get(), nullptr, nullptr);
    if (err == EFI_UNSUPPORTED && compat_entry != 0) {
        // Firmware that cannot start this machine type leaves the image loaded; one that
        // ran it and unloaded it leaves nothing to enter.
        loaded_image = nullptr;
        // Asking the handle again, not reusing the earlier pointer, shows whether the image is
        // still loaded. The entry must also lie inside the image before it is added to ImageBase.
        if (BS->HandleProtocol(image.get(), &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                               reinterpret_cast<void**>(&loaded_image)) == EFI_SUCCESS &&
            loaded_image && compat_entry < loaded_image->ImageSize) {
            auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(static_cast<uint8_t*>(loaded_image->ImageBase) +
                                                                 compat_entry);
            err = entry(image.get(), ST);
        }
    }

    // A kernel that took over does not come back, so every return is logged here, even one with
    // EFI_SUCCESS.
    log_error_status(err, "Error starting kernel image: %m");
    return err;
}

}  // namespace

EFI_STATUS EFIAPI initrd_load_file(EFI_LOAD_FILE2_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* file_path,
                                   BOOLEAN boot_policy, UINTN* buffer_size, VOID* buffer)
{
    if (!file_path || !buffer_size)
        return EFI_INVALID_PARAMETER;
    if (!This)
        return EFI_INVALID_PARAMETER;
    // LoadFile2 is not meant for boot selections, and its contract is to refuse them.
    if (boot_policy)
        return EFI_UNSUPPORTED;

    // The firmware passes back the address of load_file; as that is the first member, it is also
    // the address of the whole initrd_loader.
    const auto* loader = reinterpret_cast<const initrd_loader*>(This);
    if (loader->length == 0 || loader->address == 0)
        return EFI_NOT_FOUND;
    // Callers usually ask twice: first without a buffer to learn the size, then with one that is
    // large enough. A buffer that is too small gets the same answer and is not written to.
    if (!buffer || *buffer_size < loader->length) {
        *buffer_size = loader->length;
        return EFI_BUFFER_TOO_SMALL;
    }
    mem_copy(buffer, reinterpret_cast<const void*>(static_cast<uintptr_t>(loader->address)), loader->length);
    *buffer_size = loader->length;
    return EFI_SUCCESS;
}

bool validate_payload(const void* ctx, const EFI_DEVICE_PATH_PROTOCOL* device_path, const void* buffer, size_t size)
{
    ASSERT(ctx);
    const auto* check = static_cast<const payload_check*>(ctx);
    // Both path and buffer are compared by address, not content, so an equal path built elsewhere
    // does not pass. A null buffer passes on the path alone.
    return device_path == check->device_path && (!buffer || (buffer == check->addr && size == check->len));
}

EFI_STATUS kernel_choose_entry(ByteView kernel, kernel_entry* ret)
{
    const pe_section_header* table;
    size_t n;
    pe_image_headers headers;
    if (!kernel.data || !pe_section_table_from_image(kernel, true, &table, &n, &headers))
        return EFI_LOAD_ERROR;

    uint16_t major_image_version;
    uint32_t size_of_image;
    if (!pe_optional_header_read(kernel, headers, OPTIONAL_HEADER_MAJOR_IMAGE_VERSION, &major_image_version) ||
        !pe_optional_header_read(kernel, headers, OPTIONAL_HEADER_SIZE_OF_IMAGE, &size_of_image))
        return EFI_LOAD_ERROR;

    *ret = kernel_entry{kernel_entry_way::handover, 0, size_of_image};
    // The handover set above is the default and stays for images with major version 0. For other
    // versions the native way needs an x86-64 image or a ".compat" entry for that machine; lacking
    // both, the handover remains.
    if (major_image_version == 0)
        return EFI_SUCCESS;
    if (headers.machine == PE_MACHINE_X64) {
        ret->way = kernel_entry_way::native;
        return EFI_SUCCESS;
    }

    // The buffer holds the file as written; its ".compat" section is found at its
    // VirtualAddress used as a file offset.
    static const char* const compat_name[] = {".compat", nullptr};
    pe_section_vector compat[2] = {};
    pe_locate_sections(table, n, compat_name, kernel, compat);
    uint32_t entry = compat[0].memory_size == 0
                         ? 0
                         : compat_entry_point(kernel.sub(compat[0].memory_offset, compat[0].memory_size));
    if (entry != 0) {
        ret->way = kernel_entry_way::native;
        ret->compat_entry_point = entry;
    }
    return EFI_SUCCESS;
}

EFI_STATUS ovlan_exec(EFI_HANDLE parent, const char16_t* cmdline, const iovec& kernel, const iovec& initrd)
{
    ASSERT(parent);
    // An empty initrd is allowed and means none is offered; a length without a base is not.
    ASSERT(iovec_is_valid(initrd));

    kernel_entry entry;
    if (kernel_choose_entry(ByteView{static_cast<const uint8_t*>(kernel.iov_base), kernel.iov_len}, &entry) !=
        EFI_SUCCESS)
        return log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m");

    if (entry.way == kernel_entry_way::handover)
        return ovlan_exec_efi_handover(parent, cmdline, kernel, initrd, entry.size_of_image);
    return load_and_start(parent, cmdline, kernel, initrd, entry.compat_entry_point);
}
