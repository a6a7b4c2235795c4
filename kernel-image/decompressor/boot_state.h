#pragma once
// State that both ways into the decompressor's routines set up.
struct boot_params;

// The boot-parameter block the running boot uses: set by the EFI stub before
// it asks for randomness, and on the legacy path by the 64-bit entry (before
// the image moves, hence in initialised data) and the main routine.
extern boot_params* active_boot_params;
