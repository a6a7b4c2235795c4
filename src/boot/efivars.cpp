/*
 * Reads and writes firmware variables through the runtime services, turning numbers into UCS-2
 * text before they are written.
 */
#include "boot/efivars.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/ownership.h"
#include "boot/util.h"

EFI_STATUS efivar_get_raw(const EFI_GUID* vendor, const char16_t* name, char** ret_data, size_t* ret_size)
{
    ASSERT(vendor);
    ASSERT(name);

    UINTN size = 0;
    // With a size of 0 the firmware copies nothing and reports the size needed, which the buffer
    // below then gets.
    EFI_STATUS err = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
    if (err != EFI_BUFFER_TOO_SMALL)
        return err;

    PoolPtr<char> data(static_cast<char*>(xmalloc(size)));
    err = RT->GetVariable(name, vendor, nullptr, &size, data.get());
    if (err != EFI_SUCCESS)
        return err;

    // When the caller wants no data, the PoolPtr keeps the buffer and frees it on return.
    if (ret_data)
        *ret_data = data.release();
    if (ret_size)
        *ret_size = size;
    return EFI_SUCCESS;
}

EFI_STATUS efivar_set_str16(const EFI_GUID* vendor, const char16_t* name, const char16_t* value)
{
    ASSERT(vendor);
    ASSERT(name);
    // The size is in bytes and includes the NUL: u"11" gives (2 + 1) * 2 = 6.
    size_t size = value ? (strlen16(value) + 1) * sizeof(char16_t) : 0;
    return RT->SetVariable(name, vendor, EFI_VARIABLE_ACCESS_VOLATILE, size, value);
}

void efivar_set_uint64_str16(const EFI_GUID* vendor, const char16_t* name, uint64_t value)
{
    PoolPtr<char16_t> text(str16_printf_alloc("%lu", value));
    efivar_set_str16(vendor, name, text.get());
}
