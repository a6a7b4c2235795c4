#pragma once
// The boot-parameter block's setup_data list: the records a loader supplied
// and those the EFI stub appends.
#include <bootproto/boot_params.h>

// A loader's list is followed at most this many records far, so that a list
// that leads back to itself ends.
inline constexpr unsigned SETUP_DATA_RECORDS_MAX = 1024;

// Calls visit(record) for each record in list order; false when the list
// does not end within SETUP_DATA_RECORDS_MAX records.
template <class F> bool setup_data_walk(const boot_params* bp, F&& visit)
{
    uint64_t at = bp->hdr.setup_data;
    for (unsigned n = 0; at; n++) {
        if (n == SETUP_DATA_RECORDS_MAX)
            return false;
        auto* record = reinterpret_cast<setup_data*>(at);
        at = record->next;
        visit(record);
    }
    return true;
}

// The record that ends the list into *last (null for an empty list); false
// when the list does not end within SETUP_DATA_RECORDS_MAX records.
bool setup_data_last(boot_params* bp, setup_data** last);
// Links record (its next set to 0) behind last, or makes it the list head
// when last is null.
void setup_data_link(boot_params* bp, setup_data* last, setup_data* record);
// Appends record at the end of the list; false, with nothing linked, when the
// list has no end.
bool setup_data_append(boot_params* bp, setup_data* record);
