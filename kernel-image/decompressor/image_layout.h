#pragma once
// Where the running image lies: symbols of the protected-mode part's linker
// script (ovlan-pm.ld), at their run-time addresses. Hidden, so that the code
// takes them relative to itself and never from a GOT slot.
#include <stdint.h>

extern "C" {
[[gnu::visibility("hidden")]] extern char _head[];
// Table pages of the identity map, behind the zero-initialised data.
[[gnu::visibility("hidden")]] extern char page_table_area[];
// The page behind them, where a paging-level switch leaves the top table.
[[gnu::visibility("hidden")]] extern char spare_top_table[];
[[gnu::visibility("hidden")]] extern char _end[];
}

inline constexpr uint64_t PAGE_TABLE_AREA_SIZE = 0x20000;
// The 32-bit entry's four-level map of the first 4 GiB at the area's start.
inline constexpr uint64_t BOOT_ENTRY_TABLES_SIZE = 0x6000;

inline uint64_t image_address(const char* symbol)
{
    return reinterpret_cast<uint64_t>(symbol);
}
