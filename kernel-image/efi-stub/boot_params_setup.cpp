#include "boot_params_setup.h"

uint64_t boot_params_cmdline(const boot_params* bp)
{
    return join_address(bp->hdr.cmd_line_ptr, bp->ext_cmd_line_ptr);
}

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

setup_data* setup_data_last(boot_params* bp)
{
    uint64_t at = bp->hdr.setup_data;
    if (!at)
        return nullptr;
    auto* record = reinterpret_cast<setup_data*>(at);
    while (record->next)
        record = reinterpret_cast<setup_data*>(record->next);
    return record;
}

void setup_data_link(boot_params* bp, setup_data* last, setup_data* record)
{
    record->next = 0;
    if (last)
        last->next = reinterpret_cast<uint64_t>(record);
    else
        bp->hdr.setup_data = reinterpret_cast<uint64_t>(record);
}

void setup_data_append(boot_params* bp, setup_data* record)
{
    setup_data_link(bp, setup_data_last(bp), record);
}
