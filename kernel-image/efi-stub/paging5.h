#pragma once
// Switching between 4- and 5-level paging before the kernel proper runs: the
// trampoline is made while boot services exist, the switch comes after
// leaving them.
#include <stdint.h>

#include <efi/status.h>

#include "options.h"

class PagesOwner;

// The trampoline: 8 KiB of EfiLoaderData below 4 GiB, the toggle's code and
// GDT in the first page, the new top-level table in the second; null until
// made (never on 32-bit firmware or without five-level paging).
extern uint8_t* la57_toggle;

// trampoline owns the pages it made.
EFI_STATUS efi_setup_5level_paging(PagesOwner* trampoline);
// Five levels unless "no5lvl"; nothing when the depth is right already or
// there is no trampoline.
void paging_level_switch(const stub_options& options);
