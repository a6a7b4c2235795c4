/*
 * Defines the three shared firmware-table pointers, null until startup assigns them.
 */
#include "boot/efi-globals.h"

EFI_SYSTEM_TABLE* ST = nullptr;
EFI_BOOT_SERVICES* BS = nullptr;
EFI_RUNTIME_SERVICES* RT = nullptr;
