/*
 * Decides between four and five paging levels and, if the processor runs with the other number,
 * switches it over. The decision is published in the globals first, and nothing more happens when
 * CR4 already agrees. Otherwise a piece of low memory is borrowed, filled with a top table and the
 * toggle code, run, and given back once the table has moved to the caller's spare page.
 */
#include "paging_levels.h"

#include <bootproto/boot_params.h>

#include "boot_params_clean.h"
#include "boot_state.h"
#include "cmdline.h"
#include "early.h"
#include "hw.h"
#include "identmap.h"
#include "memory_ops.h"
#include "sev.h"

OVLAN_EARLY_DATA uint32_t paging_5level;
// These initial values describe four levels, where the p4d level is folded into a single entry;
// five levels make them 48 and 512.
uint32_t top_level_shift = 39;
uint32_t p4d_entries = 1;
OVLAN_EARLY_DATA uint64_t trampoline_page;

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t BDA_CONVENTIONAL_KIB = 0x413;
constexpr uint64_t BDA_EBDA_SEGMENT = 0x40E;
constexpr uint64_t CONVENTIONAL_MIN = 0x20000;
constexpr uint64_t EBDA_MIN = 0x20000;
constexpr uint32_t CPUID_LA57 = 1u << 16;

// The trampoline's previous contents while it is borrowed.
alignas(16) OVLAN_EARLY_DATA uint8_t trampoline_backup[TRAMPOLINE_SIZE];

// Null, 32-bit code at 0x08, 64-bit code at 0x10, the accessed bits set so
// that loading a selector never writes the table.
constexpr uint64_t SWITCH_GDT[3] = {0, 0x00CF9B000000FFFF, 0x00AF9B000000FFFF};

OVLAN_EARLY uint64_t round_down_page(uint64_t v)
{
    return v & ~(PAGE - 1);
}

OVLAN_EARLY uint16_t low_word(uint64_t address)
{
    uint16_t v;
    __builtin_memcpy_inline(&v, hw::low_memory(address), sizeof v);
    return v;
}

OVLAN_EARLY bool five_levels_wanted()
{
    return !cmdline_option_flag("no5lvl") && la57_supported();
}

}  // namespace

OVLAN_EARLY bool la57_supported()
{
    // Leaf 7 is read only if the processor reports it, because a higher leaf than the maximum
    // returns unrelated data.
    return hw::cpuid(0, 0).eax > 6 && (hw::cpuid(7, 0).ecx & CPUID_LA57);
}

OVLAN_EARLY uint64_t trampoline_choose(const boot_params* bp)
{
    uint64_t limit = TRAMPOLINE_LIMIT;
    uint32_t signature = bp->efi_info.loader_signature;
    if (signature != EFI32_LOADER_SIGNATURE && signature != EFI64_LOADER_SIGNATURE) {
        // A word of 639 at 0x413 gives 0x9FC00, which rounds down to 0x9F000 if the EBDA is no
        // lower. Implausible values fall back to TRAMPOLINE_LIMIT.
        limit = uint64_t{low_word(BDA_CONVENTIONAL_KIB)} * 1024;
        uint64_t ebda = uint64_t{low_word(BDA_EBDA_SEGMENT)} * 16;
        if (limit < CONVENTIONAL_MIN || limit > TRAMPOLINE_LIMIT)
            limit = TRAMPOLINE_LIMIT;
        if (ebda > EBDA_MIN && ebda < limit)
            limit = ebda;
        limit = round_down_page(limit);
    }
    // A count beyond the table's 128 records names bytes that are no records.
    unsigned count = bp->e820_entries < E820_TABLE_MAX_ENTRIES ? bp->e820_entries : E820_TABLE_MAX_ENTRIES;
    // Walks backwards, so the last RAM record in the table with enough room below the limit wins.
    for (unsigned i = count; i-- > 0;) {
        const e820_record& e = bp->e820_table[i];
        if (e.base >= limit || e.type != AddressRangeMemory)
            continue;
        uint64_t end = e.base + e.length < limit ? e.base + e.length : limit;
        end = round_down_page(end);
        uint64_t candidate = end - TRAMPOLINE_SIZE;
        if (candidate < e.base)
            continue;
        // If end is smaller than TRAMPOLINE_SIZE, the subtraction wraps to a huge value that
        // passes the base test; this comparison catches it and leads to the fallback.
        if (candidate <= limit)
            return candidate;
        break;
    }
    return limit - TRAMPOLINE_SIZE;
}

OVLAN_EARLY void paging_toggle_install(uint8_t* code, uint64_t code_address, size_t length)
{
    OVLAN_LIBC(memmove)(code, paging_toggle_template, length);
    uint16_t fixup;
    __builtin_memcpy_inline(&fixup, paging_toggle_template + PAGING_TOGGLE_CODE_SIZE, sizeof fixup);
    // The template's operand is an offset from its own start, so adding the run address makes it
    // absolute: 0x40 for code at 0x9E000 becomes 0x9E040.
    uint32_t operand;
    __builtin_memcpy_inline(&operand, code + fixup, sizeof operand);
    operand += static_cast<uint32_t>(code_address);
    __builtin_memcpy_inline(code + fixup, &operand, sizeof operand);
    OVLAN_LIBC(memmove)(code + PAGING_TOGGLE_GDT_AT, SWITCH_GDT, sizeof SWITCH_GDT);
}

OVLAN_EARLY void paging_toggle_run(uint64_t code_address, uint64_t top_table)
{
    hw::load_gdt({sizeof SWITCH_GDT - 1, code_address + PAGING_TOGGLE_GDT_AT});
    hw::paging_toggle_call(code_address, top_table);
}

OVLAN_EARLY uint64_t paging_current_top()
{
    return hw::read_cr3() & physical_address_mask & ~encryption_mask & ~(PAGE - 1);
}

OVLAN_EARLY uint64_t paging_first_lower_table(uint64_t top)
{
    return *reinterpret_cast<const uint64_t*>(top) & physical_address_mask & ~encryption_mask & ~(PAGE - 1);
}

OVLAN_EARLY void paging_fill_5level_top(uint64_t* table, uint64_t top)
{
    OVLAN_LIBC(memset)(table, 0, PAGE);
    // Entry 0 of a five-level table spans the low 256 TiB, all that the old four-level tree maps,
    // so that tree is reused whole.
    table[0] = top | TOP_ENTRY_FLAGS;
}

OVLAN_EARLY void paging_level_configure(boot_params* bp, uint8_t* spare)
{
    boot_params_sentinel_clean(bp);
    active_boot_params = bp;
    bool five = five_levels_wanted();
    if (five) {
        paging_5level = 1;
        top_level_shift = 48;
        p4d_entries = 512;
    }
    if (((hw::read_cr4() & CR4_LA57) != 0) == five)
        return;

    // LA57 cannot change while long mode is active, so the switch has to leave it through 32-bit
    // code in low memory. The first page holds the new top table, the second the code and its GDT.
    uint64_t trampoline = trampoline_choose(bp);
    trampoline_page = trampoline;
    uint8_t* low = hw::low_memory(trampoline);
    OVLAN_LIBC(memmove)(trampoline_backup, low, TRAMPOLINE_SIZE);
    OVLAN_LIBC(memset)(low, 0, TRAMPOLINE_SIZE);
    paging_toggle_install(low + PAGE, trampoline + PAGE, PAGING_TOGGLE_SIZE);

    uint64_t top = paging_current_top();
    auto* table = reinterpret_cast<uint64_t*>(low);
    if (five)
        paging_fill_5level_top(table, top);
    else
        OVLAN_LIBC(memmove)(table, reinterpret_cast<const void*>(paging_first_lower_table(top)), PAGE);

    // The toggle runs on its own GDT, which lies below 4 GiB with it.
    hw::DescriptorTable gdt = hw::store_gdt();
    paging_toggle_run(trampoline + PAGE, trampoline);
    hw::load_gdt(gdt);

    // CR3 still points into the trampoline here. The table must be copied and CR3 reloaded before
    // the old contents return, or they would overwrite the live top table.
    OVLAN_LIBC(memmove)(spare, table, PAGE);
    hw::write_cr3(reinterpret_cast<uint64_t>(spare));
    OVLAN_LIBC(memmove)(low, trampoline_backup, TRAMPOLINE_SIZE);
}
