/*
 * Splits 64-bit addresses and sizes into the low and high halves kept in boot_params: 0x123456000
 * is stored as 0x23456000 and 0x1.
 */
#include "boot_params_setup.h"

#include "../shared/boot_params_fields.h"

void boot_params_set_cmdline(boot_params* bp, uint64_t address)
{
    bp->hdr.cmd_line_ptr = low32(address);
    bp->ext_cmd_line_ptr = high32(address);
}

void boot_params_set_ramdisk(boot_params* bp, uint64_t base, uint64_t size)
{
    bp->hdr.ramdisk_image = low32(base);
    bp->ext_ramdisk_image = high32(base);
    bp->hdr.ramdisk_size = low32(size);
    bp->ext_ramdisk_size = high32(size);
}
