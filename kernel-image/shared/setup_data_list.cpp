/*
 * Extends the boot parameters' setup_data list at its tail: setup_data_append finds the last
 * record with setup_data_last, then lets setup_data_link store the new address there or in the
 * header.
 */
#include "setup_data_list.h"

bool setup_data_last(boot_params* bp, setup_data** last)
{
    setup_data* found = nullptr;
    // Each visit overwrites found, so the last one remains.
    bool ends = setup_data_walk(bp, [&](setup_data* record) { found = record; });
    *last = ends ? found : nullptr;
    return ends;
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
