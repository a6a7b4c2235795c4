#pragma once
// The kernel image's ways in from UEFI.
#include <bootproto/boot_params.h>
#include <efi/system_table.h>

extern "C" {
// The PE entry point.
EFI_STATUS EFIAPI efi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);
// Ends in the kernel proper, or in the firmware's Exit with a status. bp is
// null on the PE path; a handover entry passes the block its loader built.
[[noreturn]] void efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table, boot_params* bp);
}

// The error callback handed to the extraction.
void decompress_error_report(const char* message);

// The memory-override word ("mem=", "memmap=", "hugepages=") that keeps the
// physical placement fixed, or null.
const char* memory_override_find(const char* cmdline);
