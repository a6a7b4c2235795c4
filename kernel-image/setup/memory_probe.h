#pragma once
// The memory map from the BIOS, newest interface first, all three asked:
// E820 (e820_table, e820_entries), E801 (alt_mem_k) and 88h (ext_mem_k).
void memory_map_probe();
