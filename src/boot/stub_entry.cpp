/*
 * Prints one start message on the firmware console and returns EFI_UNSUPPORTED, without using the
 * image handle.
 */
#include <efi/status.h>
#include <efi/system_table.h>
#include <efi/protocols/simple_text_output.h>

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table)
{
    system_table->ConOut->OutputString(system_table->ConOut,
                                       const_cast<CHAR16*>(u"korvane-stub: started\r\n"));
    return EFI_UNSUPPORTED;
}
