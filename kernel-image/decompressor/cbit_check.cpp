/*
 * Proves new page tables against the running ones with a random word, and returns only if both see
 * the same value.
 */
#include "cbit_check.h"

#include "early.h"
#include "hw.h"
#include "sev.h"

// The 32-bit entry's check writes it too, before the image moves.
OVLAN_EARLY_DATA uint64_t cbit_check_word;

namespace {
constexpr uint64_t CR4_PGE = 1u << 7;
}

uint64_t cbit_verify(uint64_t top_table)
{
    if (!encryption_mask || !guest_sev_status)
        return top_table;
    uint64_t cr4 = hw::read_cr4();
    // Clearing PGE drops global TLB entries too, so the read after the CR3 switch has to walk the
    // new tables.
    hw::write_cr4(cr4 & ~CR4_PGE);
    uint64_t value;
    while (!hw::rdrand64(&value)) {
    }
    volatile uint64_t* word = &cbit_check_word;
    *word = value;
    uint64_t cr3 = hw::read_cr3();
    hw::write_cr3(top_table);
    bool same = *word == value;
    hw::write_cr3(cr3);
    hw::write_cr4(cr4);
    if (!same)
        hw::halt_forever_stackless();
    return top_table;
}
