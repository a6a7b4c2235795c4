/*
 * Answers every start with EFI_UNSUPPORTED, leaving both arguments untouched.
 */
#include <efi/status.h>
#include <efi/system_table.h>

extern "C" EFI_STATUS EFIAPI efi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table)
{
    return EFI_UNSUPPORTED;
}
