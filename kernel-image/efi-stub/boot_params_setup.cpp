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

bool setup_data_last(boot_params* bp, setup_data** last)
{
    *last = nullptr;
    uint64_t at = bp->hdr.setup_data;
    for (unsigned n = 0; at; n++) {
        if (n == SETUP_DATA_RECORDS_MAX)
            return false;
        *last = reinterpret_cast<setup_data*>(at);
        at = (*last)->next;
    }
    return true;
}

void setup_data_link(boot_params* bp, setup_data* last, setup_data* record)
{
    record->next = 0;
    if (last)
        last->next = reinterpret_cast<uint64_t>(record);
    else
        bp->hdr.setup_data = reinterpret_cast<uint64_t>(record);
}

bool setup_data_append(boot_params* bp, setup_data* record)
{
    setup_data* last;
    if (!setup_data_last(bp, &last))
        return false;
    setup_data_link(bp, last, record);
    return true;
}
