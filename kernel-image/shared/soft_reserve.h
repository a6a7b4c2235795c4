#pragma once
// Whether memory the firmware marks EFI_MEMORY_SP is set aside for its
// specific purpose: kept out of the kernel's placement and reported as such.
// True unless the EFI stub's options say "nosoftreserve" (the legacy path
// parses none).
bool soft_reserve_enabled();
// The EFI stub's answer, once its options are parsed.
void soft_reserve_set(bool enabled);
