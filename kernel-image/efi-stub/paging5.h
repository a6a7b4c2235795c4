#pragma once
// Switching between 4- and 5-level paging before the kernel proper runs.
#include <efi/status.h>

#include "options.h"

EFI_STATUS efi_setup_5level_paging();
void paging_level_switch(const stub_options& options);
