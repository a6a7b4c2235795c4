#include "boot/efivars.h"

// Not built yet: nothing is written.
void efivar_set_uint64_str16(const EFI_GUID* vendor, const char16_t* name, uint64_t value)
{
}
