#pragma once
// The firmware tables the stub was started with. stub_entry sets them before anything
// else runs; every firmware call of the stub goes through them.

#include "efi/system_table.h"

extern EFI_SYSTEM_TABLE* ST;
extern EFI_BOOT_SERVICES* BS;
extern EFI_RUNTIME_SERVICES* RT;
