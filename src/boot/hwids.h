#pragma once
// Choosing among ".dtbauto" devicetree candidates: by the firmware's devicetree, or by
// matching the machine's hardware IDs against the image's ".hwids" records.

#include <stddef.h>

#include "boot/pe.h"
#include "korvane/byte_view.h"

struct hwids_record;

// The ".hwids" record that fits this machine, for the ".dtbauto" candidates of a section
// table; *ret_device stays NULL when none is chosen.
void hwids_choose_record(const pe_section_header* table, size_t n_table, ByteView image,
                         const hwids_record** ret_device, ByteView* ret_hwids);

// Whether a ".dtbauto" candidate fits the machine.
bool pe_use_this_dtb(ByteView dtb, const hwids_record* device, ByteView hwids);
