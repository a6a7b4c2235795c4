#pragma once
// The paging depth the kernel proper runs with: five levels (57-bit virtual
// addresses) when the processor has them and "no5lvl" does not forbid them,
// else four. The depth changes in a copy of paging_toggle_template below
// 4 GiB; the legacy 64-bit entry switches here, the EFI stub in its own step.
#include <stddef.h>
#include <stdint.h>

struct boot_params;

// 1, 48 and 512 with five levels; 0, 39 and 1 with four. The identity-map
// code reads them; the 64-bit entry sets them before the image moves, so they
// live in initialised data.
extern uint32_t paging_5level;
extern uint32_t top_level_shift;
extern uint32_t p4d_entries;
// The 8 KiB the last switch borrowed: the new top table, then the code.
extern uint64_t trampoline_page;

inline constexpr uint64_t TRAMPOLINE_SIZE = 0x2000;
inline constexpr uint64_t TRAMPOLINE_LIMIT = 0x9F000;
inline constexpr uint64_t CR4_LA57 = 1u << 12;
inline constexpr uint64_t CR4_PCIDE = 1u << 17;
inline constexpr uint64_t TOP_ENTRY_FLAGS = 0x67;  // present, writable, user, accessed, dirty

extern "C" [[gnu::visibility("hidden")]] const uint8_t paging_toggle_template[];
inline constexpr size_t PAGING_TOGGLE_SIZE = 0xA0;
inline constexpr size_t PAGING_TOGGLE_CODE_SIZE = 0x66;
// Where a copy of the toggle keeps its GDT: the selectors the toggle uses,
// reachable by physical address while paging is off.
inline constexpr size_t PAGING_TOGGLE_GDT_AT = 0x800;

// Whether the processor has five-level paging (CPUID leaf 7 ECX bit 16).
bool la57_supported();
// The trampoline's place: 8 KiB of low RAM ending at or below 0x9F000, after
// the BIOS data area's memory size and EBDA and the block's e820 table.
uint64_t trampoline_choose(const boot_params* bp);
// Copies length bytes of the toggle to code (whose physical address is
// code_address), makes its far jump absolute and puts the switch GDT behind
// it; code must hold a 4 KiB page.
void paging_toggle_install(uint8_t* code, uint64_t code_address, size_t length);
// Runs the copy at code_address with the new top table, on its own GDT.
void paging_toggle_run(uint64_t code_address, uint64_t top_table);
// The top-level table in use (CR3 without flags and encryption bit).
uint64_t paging_current_top();
// The table that entry 0 of the top table at top points to.
uint64_t paging_first_lower_table(uint64_t top);
// A top table for five levels whose first entry holds the four-level table at top.
void paging_fill_5level_top(uint64_t* table, uint64_t top);

// The legacy 64-bit entry's step: cleans the block, decides the depth and,
// when it differs from the one running, switches; CR3 then points at spare.
extern "C" void paging_level_configure(boot_params* bp, uint8_t* spare);
