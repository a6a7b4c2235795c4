/*
 * Fills one shared record with the processor's family, model, vendor bytes and CPUID flag words,
 * and answers feature questions from it. cpu_has_feature goes through cpu_features_ensure, so the
 * first question triggers the load and later ones read the stored words. Code that reads
 * cpu_features or cpu_vendor directly must have the load run first.
 */
#include "cpu_features.h"

#include "hw.h"

cpu_features_record cpu_features;
char cpu_vendor[12];
bool cpu_features_loaded;

namespace {

constexpr uint64_t CR0_EM = 1u << 2;
constexpr uint64_t CR0_TS = 1u << 3;

// A working x87 unit answers FNINIT with a clear status word and the default
// control word; a missing one leaves the preset words alone.
bool fpu_present()
{
    uint64_t cr0 = hw::read_cr0();
    // With EM or TS set, the x87 instructions of the probe would raise a device-not-available
    // exception instead of running.
    if (cr0 & (CR0_EM | CR0_TS))
        hw::write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    uint16_t status, control;
    hw::fpu_probe(&status, &control);
    // The default control word 0x037F masked with 0x103F gives 0x3F.
    return status == 0 && (control & 0x103F) == 0x3F;
}

void store_vendor(uint32_t ebx, uint32_t edx, uint32_t ecx)
{
    // Leaf 0 spells the vendor in the order EBX, EDX, ECX, low byte first: character 5 is bits
    // 8-15 of EDX. No terminating zero is stored.
    uint32_t words[3] = {ebx, edx, ecx};
    for (unsigned i = 0; i < 12; i++)
        cpu_vendor[i] = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
}

}  // namespace

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx)
{
    hw::CpuidResult r = hw::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void cpu_features_load()
{
    cpu_features_loaded = true;
    if (fpu_present())
        cpu_features.flags[0] |= 1u << X86_FEATURE_FPU;

    uint32_t max_leaf, ebx, ecx, edx;
    cpuid_query(0, 0, &max_leaf, &ebx, &ecx, &edx);
    store_vendor(ebx, edx, ecx);

    if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
        uint32_t eax;
        cpuid_query(1, 0, &eax, &ebx, &ecx, &edx);
        cpu_features.flags[0] = edx;
        cpu_features.flags[4] = ecx;
        int32_t family = static_cast<int32_t>((eax >> 8) & 0xF);
        cpu_features.family = family;
        cpu_features.level = family;
        int32_t model = static_cast<int32_t>((eax >> 4) & 0xF);
        // From family 6 on, bits 16-19 are the model's high digit: eax 0x000906EA gives 0xE + 0x90
        // = 0x9E.
        if (family >= 6)
            model += static_cast<int32_t>(((eax >> 16) & 0xF) << 4);
        cpu_features.model = model;
    }
    if (max_leaf >= 7) {
        uint32_t eax;
        cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
        cpu_features.flags[16] = ecx;
    }

    uint32_t max_ext;
    cpuid_query(0x80000000, 0, &max_ext, &ebx, &ecx, &edx);
    if (max_ext >= 0x80000001 && max_ext <= 0x8000FFFF) {
        uint32_t eax;
        cpuid_query(0x80000001, 0, &eax, &ebx, &ecx, &edx);
        cpu_features.flags[1] = edx;
        cpu_features.flags[6] = ecx;
    }
}

void cpu_features_ensure()
{
    if (!cpu_features_loaded)
        cpu_features_load();
}

bool cpu_has_feature(unsigned bit)
{
    cpu_features_ensure();
    // Bit 158 is word 4, bit 30; from 544 (17 * 32) on there is no word to read.
    if (bit / 32 >= CPU_FEATURE_WORDS)
        return false;
    return (cpu_features.flags[bit / 32] >> (bit % 32)) & 1;
}
