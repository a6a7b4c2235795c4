#pragma once
// What the EFI stub writes into the boot-parameter block's split fields.
#include <stdint.h>

#include <bootproto/boot_params.h>

void boot_params_set_cmdline(boot_params* bp, uint64_t address);
void boot_params_set_ramdisk(boot_params* bp, uint64_t base, uint64_t size);
