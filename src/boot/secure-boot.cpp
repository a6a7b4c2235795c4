#include "boot/secure-boot.h"

#include <stdint.h>

#include "boot/assert.h"
#include "boot/device-path-util.h"
#include "boot/efi-globals.h"
#include "boot/efivars.h"
#include "boot/ownership.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "efi/protocols/shim_lock.h"

namespace {

// In force between an install and its remove; the next install clears it.
struct {
    EFI_SECURITY_ARCH_PROTOCOL* security;
    EFI_SECURITY2_ARCH_PROTOCOL* security2;
    EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
    EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
    security_validator_t validator;
    const void* validator_ctx;
} security_override;

}  // namespace

bool secure_boot_is_enabled()
{
    PoolPtr<char> value;
    size_t size = 0;
    if (efivar_get_raw(&EFI_GLOBAL_VARIABLE, u"SecureBoot", value.out(), &size) != EFI_SUCCESS)
        return false;
    return size >= 1 && value.get()[0] != 0;
}

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL* file)
{
    ASSERT(security_override.validator);
    ASSERT(security_override.security);
    ASSERT(security_override.original_hook);

    if (security_override.validator(security_override.validator_ctx, file, nullptr, 0))
        return EFI_SUCCESS;
    return security_override.original_hook(security_override.security, authentication_status, file);
}

EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* device_path,
                                 VOID* file_buffer, UINTN file_size, BOOLEAN boot_policy)
{
    ASSERT(security_override.validator);
    ASSERT(security_override.security2);
    ASSERT(security_override.original_hook2);

    if (security_override.validator(security_override.validator_ctx, device_path, file_buffer, file_size))
        return EFI_SUCCESS;
    return security_override.original_hook2(security_override.security2, device_path, file_buffer, file_size,
                                            boot_policy);
}

void security_override_install(security_validator_t validator, const void* validator_ctx)
{
    security_override.security = nullptr;
    security_override.security2 = nullptr;
    security_override.original_hook = nullptr;
    security_override.original_hook2 = nullptr;
    security_override.validator = validator;
    security_override.validator_ctx = validator_ctx;

    EFI_SECURITY_ARCH_PROTOCOL* security = nullptr;
    if (BS->LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&security)) ==
            EFI_SUCCESS &&
        security) {
        security_override.security = security;
        security_override.original_hook = security->FileAuthenticationState;
        security->FileAuthenticationState = security_hook;
    }

    EFI_SECURITY2_ARCH_PROTOCOL* security2 = nullptr;
    if (BS->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&security2)) ==
            EFI_SUCCESS &&
        security2) {
        security_override.security2 = security2;
        security_override.original_hook2 = security2->FileAuthentication;
        security2->FileAuthentication = security2_hook;
    }
}

void security_override_remove()
{
    if (security_override.original_hook)
        security_override.security->FileAuthenticationState = security_override.original_hook;
    if (security_override.original_hook2)
        security_override.security2->FileAuthentication = security_override.original_hook2;
}

bool shim_validate(const void* ctx, const EFI_DEVICE_PATH_PROTOCOL* device_path, const void* file_buffer,
                   size_t file_size)
{
    PoolPtr<char> file;
    if (!file_buffer) {
        if (!device_path)
            return false;

        // The volume the path leads to; what is left of the path names the file on it.
        const EFI_DEVICE_PATH_PROTOCOL* rest = device_path;
        EFI_HANDLE device;
        if (BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device) != EFI_SUCCESS)
            return false;
        FileHandle root;
        if (open_volume(device, root.out()) != EFI_SUCCESS)
            return false;
        PoolPtr<char16_t> path;
        if (device_path_to_str(rest, path.out()) != EFI_SUCCESS || !path)
            return false;
        if (file_read(root.get(), path.get(), file.out(), &file_size) != EFI_SUCCESS)
            return false;
        file_buffer = file.get();
    }

    SHIM_LOCK* shim = nullptr;
    if (BS->LocateProtocol(&SHIM_LOCK_GUID, nullptr, reinterpret_cast<void**>(&shim)) != EFI_SUCCESS || !shim)
        return false;
    // Shim takes a 32-bit size: a larger file would be verified by its first bytes only.
    if (file_size > UINT32_MAX)
        return false;
    return shim->Verify(file_buffer, static_cast<UINT32>(file_size)) == EFI_SUCCESS;
}
