/*
 * Answers CPUID requests from a table copied out of firmware memory. snp_cpuid_table_install has
 * to come first, as it fills both the copy and the range maxima. A lookup loads the matching
 * entry, or zeros, into the caller's leaf and hands it to postprocess, which replaces the fields
 * that depend on the current processor or its control registers, asking the hypervisor through
 * fallback for some of them.
 */
#include "snp_cpuid.h"

#include "early.h"
#include "hw.h"
#include "memory_ops.h"

OVLAN_EARLY_DATA snp_cpuid_info snp_cpuid_table;
OVLAN_EARLY_DATA uint32_t cpuid_std_max;
OVLAN_EARLY_DATA uint32_t cpuid_hyp_max;
OVLAN_EARLY_DATA uint32_t cpuid_ext_max;

namespace {

constexpr uint64_t CR4_OSXSAVE = 1u << 18;
constexpr uint64_t CR4_PKE = 1u << 22;
constexpr uint32_t MSR_IA32_XSS = 0xDA0;
constexpr uint32_t XSAVE_AREA_LEGACY_AND_HEADER = 576;
constexpr uint32_t XSAVE_EAX_XSAVEC = 1u << 1;
constexpr uint32_t XSAVE_EAX_XSAVES = 1u << 3;
constexpr uint32_t CPUID_HYP_BASE = 0x40000000;
constexpr uint32_t CPUID_EXT_BASE = 0x80000000;

OVLAN_EARLY bool xsave_leaf(uint32_t function, uint32_t index)
{
    return function == 0xD && (index == 0 || index == 1);
}

// The first match wins. The index is compared only for functions with subleaves, so elsewhere the
// caller's index is ignored. For the XSAVE size leaves bit 1 of xcr0_in is masked out: 1 and 3
// both match, 7 does not.
OVLAN_EARLY const snp_cpuid_entry* table_entry(const cpuid_leaf* leaf)
{
    for (uint32_t i = 0; i < snp_cpuid_table.count; i++) {
        const snp_cpuid_entry& e = snp_cpuid_table.entries[i];
        if (e.function != leaf->function)
            continue;
        if (cpuid_function_has_subleaves(e.function) && e.index != leaf->index)
            continue;
        // The size leaves hold the answer for the base XSAVE state only.
        if (xsave_leaf(leaf->function, leaf->index) && ((e.xcr0_in & ~uint64_t{2}) != 1 || e.xss_in != 0))
            continue;
        return &e;
    }
    return nullptr;
}

// Both ends count. A maximum still at 0 leaves the hypervisor and extended ranges empty.
OVLAN_EARLY bool in_range(uint32_t function, uint32_t base, uint32_t max)
{
    return function >= base && function <= max;
}

OVLAN_EARLY uint64_t enabled_xfeatures()
{
    // XGETBV faults unless CR4.OSXSAVE is set; without it only the x87 state, bit 0, counts.
    return hw::read_cr4() & CR4_OSXSAVE ? hw::xgetbv(0) : 1;
}

// The XSAVE area size for the enabled components, from the table's
// component entries; 0 when they do not describe exactly those components.
OVLAN_EARLY uint32_t xsave_size(uint64_t enabled, bool compacted)
{
    // 512 bytes of legacy area plus a 64-byte header. x87 and SSE state lie inside, so components
    // 0 and 1 need no entry.
    uint32_t size = XSAVE_AREA_LEGACY_AND_HEADER;
    uint64_t counted = 0;
    for (uint32_t i = 0; i < snp_cpuid_table.count; i++) {
        const snp_cpuid_entry& e = snp_cpuid_table.entries[i];
        if (e.function != 0xD || e.index < 2 || e.index > 63)
            continue;
        uint64_t bit = uint64_t{1} << e.index;
        // Skipping components already counted keeps a duplicate entry from being added twice.
        if (!(enabled & bit) || (counted & bit))
            continue;
        counted |= bit;
        // Compacted, the sizes add up; otherwise the furthest end counts. With components of 256
        // bytes at offset 576 and 8 bytes at 2688, the results are 840 and 2696.
        if (compacted)
            size += e.eax;
        else if (e.eax + e.ebx > size)
            size = e.eax + e.ebx;
    }
    // An enabled component without an entry would make the size too small, so none is reported.
    if ((enabled & ~uint64_t{3}) != counted)
        return 0;
    return size;
}

OVLAN_EARLY int postprocess(cpuid_fallback fallback, void* context, cpuid_leaf* leaf)
{
    switch (leaf->function) {
    case 0x1: {
        // The hypervisor's answer goes into a copy, so that only the chosen bits replace the
        // table's values.
        cpuid_leaf real = *leaf;
        fallback(context, &real);
        // The initial APIC ID and the APIC bit are the processor's own.
        leaf->ebx = (leaf->ebx & 0x00FFFFFF) | (real.ebx & 0xFF000000);
        leaf->edx = (leaf->edx & ~(1u << 9)) | (real.edx & (1u << 9));
        if (hw::read_cr4() & CR4_OSXSAVE)
            leaf->ecx |= 1u << 27;
        break;
    }
    case 0x7:
        // Bit 4 tells whether the system has enabled protection keys, so it follows the current
        // CR4 and not the table.
        leaf->ecx = (leaf->ecx & ~(1u << 4)) | (hw::read_cr4() & CR4_PKE ? 1u << 4 : 0);
        break;
    case 0xB: {
        cpuid_leaf real = *leaf;
        // EDX is the x2APIC ID, the same for every subleaf, so subleaf 0 is enough.
        real.index = 0;
        fallback(context, &real);
        leaf->edx = real.edx;
        break;
    }
    case 0xD: {
        // Subleaves from 2 up describe single components and do not change with what is enabled.
        if (leaf->index > 1)
            break;
        uint64_t enabled = enabled_xfeatures();
        bool compacted = false;
        if (leaf->index == 1) {
            // XSAVES also stores the supervisor components enabled in IA32_XSS, so they join the
            // sum. XSAVEC compacts the XCR0 components alone.
            if (leaf->eax & XSAVE_EAX_XSAVES) {
                enabled |= hw::rdmsr(MSR_IA32_XSS);
                compacted = true;
            } else if (leaf->eax & XSAVE_EAX_XSAVEC) {
                compacted = true;
            } else {
                return SEV_ERR_INVALID;
            }
        }
        uint32_t size = xsave_size(enabled, compacted);
        if (!size)
            return SEV_ERR_INVALID;
        leaf->ebx = size;
        break;
    }
    // The APIC, core and node IDs differ per processor, so they come from the hypervisor.
    case 0x8000001E: {
        cpuid_leaf real = *leaf;
        fallback(context, &real);
        leaf->eax = real.eax;
        leaf->ebx = (leaf->ebx & ~0xFFu) | (real.ebx & 0xFF);
        leaf->ecx = (leaf->ecx & ~0xFFu) | (real.ecx & 0xFF);
        break;
    }
    default:
        break;
    }
    return 0;
}

}  // namespace

OVLAN_EARLY void snp_cpuid_table_install(const snp_cpuid_info* table)
{
    // Copies the full structure whatever the count, so the source must be readable for all 3088
    // bytes.
    OVLAN_LIBC(memmove)(&snp_cpuid_table, table, sizeof snp_cpuid_table);
    for (uint32_t i = 0; i < snp_cpuid_table.count; i++) {
        const snp_cpuid_entry& e = snp_cpuid_table.entries[i];
        if (e.function == 0)
            cpuid_std_max = e.eax;
        else if (e.function == CPUID_HYP_BASE)
            cpuid_hyp_max = e.eax;
        else if (e.function == CPUID_EXT_BASE)
            cpuid_ext_max = e.eax;
    }
}

OVLAN_EARLY int snp_cpuid_lookup(cpuid_fallback fallback, void* context, cpuid_leaf* leaf)
{
    if (snp_cpuid_table.count == 0)
        return SEV_ERR_NO_TABLE;
    if (const snp_cpuid_entry* e = table_entry(leaf)) {
        leaf->eax = e->eax;
        leaf->ebx = e->ebx;
        leaf->ecx = e->ecx;
        leaf->edx = e->edx;
    } else {
        // Outside the known ranges zeros are the final answer. A function within range but absent
        // from the table still goes through postprocess: a missing leaf 7 can come back with bit 4
        // of ECX set.
        leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
        if (!in_range(leaf->function, 0, cpuid_std_max) && !in_range(leaf->function, CPUID_HYP_BASE, cpuid_hyp_max) &&
            !in_range(leaf->function, CPUID_EXT_BASE, cpuid_ext_max))
            return 0;
    }
    return postprocess(fallback, context, leaf);
}
