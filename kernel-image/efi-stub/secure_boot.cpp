#include "secure_boot.h"

#include <bootproto/boot_params.h>
#include <efi/guids.h>
#include <efi/protocols/smbios.h>
#include <efi/runtime_services.h>
#include <korvane/byte_view.h>

#include "efi32.h"
#include "firmware.h"
#include "print.h"

namespace {

// How far past its formatted part a record's strings are looked for: a whole
// SMBIOS 2.x structure table. A string set that does not end within it is
// taken as malformed rather than followed through memory.
constexpr size_t SMBIOS_STRING_SET_MAX = 0xFFFF;

// A one-byte variable, 0 when it cannot be read.
EFI_STATUS variable_byte(const char16_t* name, const EFI_GUID& vendor, uint8_t* value, UINT32* attributes = nullptr)
{
    UINTN size = 1;
    return runtime_variable_get(name, &vendor, attributes, &size, value);
}

}  // namespace

EFI_STATUS runtime_variable_get(const char16_t* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                void* data)
{
    return rt::get_variable(name, vendor, attributes, size, data);
}

uint8_t secure_boot_state_get()
{
    uint8_t secure_boot = 0, setup_mode = 0;
    EFI_STATUS status = variable_byte(u"SecureBoot", EFI_GLOBAL_VARIABLE, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return SECURE_BOOT_MODE_DISABLED;
    if (status != EFI_SUCCESS) {
        stub_print(STUB_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_MODE_UNKNOWN;
    }
    variable_byte(u"SetupMode", EFI_GLOBAL_VARIABLE, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return SECURE_BOOT_MODE_DISABLED;

    // The shim loader's own switch counts only as the volatile copy it exports.
    uint8_t moksb = 0;
    UINT32 attributes = 0;
    if (variable_byte(u"MokSBStateRT", SHIM_LOCK_GUID, &moksb, &attributes) == EFI_SUCCESS &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && moksb == 1)
        return SECURE_BOOT_MODE_DISABLED;

    stub_print(STUB_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_MODE_ENABLED;
}

const uint8_t* smbios_record_find(uint8_t type)
{
    void* smbios = nullptr;
    if (bs::locate_protocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &smbios) != EFI_SUCCESS || !smbios)
        return nullptr;
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TYPE wanted = type;
    EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    EFI_STATUS status = fw::call(FW_FN(smbios, EFI_SMBIOS_PROTOCOL, EFI_SMBIOS_PROTOCOL32, GetNext),
                                 static_cast<const EFI_SMBIOS_PROTOCOL*>(smbios), &handle, &wanted,
                                 fw::out32(&record), nullptr);
    if (status != EFI_SUCCESS)
        return nullptr;
    return reinterpret_cast<const uint8_t*>(record);
}

const char* smbios_record_string(const uint8_t* record, const uint8_t* number)
{
    if (!record || number < record)
        return nullptr;
    uint8_t length = record[offsetof(EFI_SMBIOS_TABLE_HEADER, Length)];
    // The number must be a byte of the formatted part, behind the header.
    size_t at = static_cast<size_t>(number - record);
    if (at < sizeof(EFI_SMBIOS_TABLE_HEADER) || at >= length)
        return nullptr;

    ByteView strings(record + length, SMBIOS_STRING_SET_MAX);
    size_t start = 0;
    for (unsigned count = 1;; count++) {
        // Every string, the one returned too, must end within the view.
        size_t end = start;
        uint8_t c = 1;
        while (strings.read(end, &c) && c != 0)
            end++;
        if (c != 0 || end == start)
            return nullptr;
        if (*number <= count)
            return reinterpret_cast<const char*>(strings.data + start);
        start = end + 1;
    }
}
