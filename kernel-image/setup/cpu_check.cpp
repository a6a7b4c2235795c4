/*
 * Decides whether the processor can run the kernel: it gathers CPUID words into setup_cpu,
 * compares them with the required masks and tries a vendor fix-up when only word 0 falls short.
 * cpu_check_or_report drives this through cpu_probe_levels, which reads the features first,
 * computes the missing words, and computes them again after a fix-up. The level is judged before
 * the feature list, so a processor without long mode gets only the level message.
 */
#include "cpu_check.h"

#include "format.h"
#include "machine.h"
#include "options.h"
#include "setup_state.h"
#include "setup_string.h"

SETUP_LOW_DATA setup_cpu_state setup_cpu;

// fpu pse msr pae cx8 pge cmov fxsr sse sse2; lm. The other words require nothing.
const uint32_t setup_cpu_required[SETUP_CPU_REQUIRED_WORDS] = {0x0700A169, 0x20000000};

namespace {

// {word, bit, name} records in (word, bit) order, ended by an empty name.
const char feature_names[] =
    "\x00\x00" "fpu\0"
    "\x00\x03" "pse\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0d" "pge\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\xff\xff";

constexpr uint32_t CR0_EM = 1u << 2, CR0_TS = 1u << 3;
constexpr uint32_t BIT_CX8 = 1u << 8, BIT_PAE = 1u << 6, BIT_SSE = 1u << 25, BIT_SSE2 = 1u << 26, BIT_LM = 1u << 29;

enum class vendor { other, amd, centaur, transmeta, intel };

// The vendor text as CPUID leaf 0 gives it in EBX, EDX, ECX.
vendor cpu_vendor()
{
    const uint32_t* v = setup_cpu.vendor;
    if (v[0] == 0x68747541 && v[1] == 0x69746E65 && v[2] == 0x444D4163)  // "AuthenticAMD"
        return vendor::amd;
    if (v[0] == 0x746E6543 && v[1] == 0x48727561 && v[2] == 0x736C7561)  // "CentaurHauls"
        return vendor::centaur;
    if (v[0] == 0x756E6547 && v[1] == 0x54656E69 && v[2] == 0x3638784D)  // "GenuineTMx86"
        return vendor::transmeta;
    if (v[0] == 0x756E6547 && v[1] == 0x49656E69 && v[2] == 0x6C65746E)  // "GenuineIntel"
        return vendor::intel;
    return vendor::other;
}

bool fpu_present()
{
    // With EM or TS set, the FPU instructions of the probe would trap instead of running.
    uint32_t cr0 = rm::read_cr0();
    if (cr0 & (CR0_EM | CR0_TS))
        rm::write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    uint16_t status = 0xFFFF, control = 0xFFFF;
    rm::fpu_probe(&status, &control);
    // An FPU leaves status 0 and control word 0x037F after FNINIT, and 0x037F & 0x103F is 0x003F.
    // Without one, the words keep their preset 0xFFFF and the status test fails.
    return status == 0 && (control & 0x103F) == 0x003F;
}

// Fills missing; true when any word has missing bits.
bool compute_missing()
{
    bool any = false;
    for (unsigned i = 0; i < SETUP_CPU_WORDS; i++) {
        setup_cpu.missing[i] = i < SETUP_CPU_REQUIRED_WORDS ? setup_cpu_required[i] & ~setup_cpu.features[i] : 0;
        any |= setup_cpu.missing[i] != 0;
    }
    return any;
}

// The fix-ups change nothing but word 0, so they are tried only when the other words are already
// satisfied.
bool only_word0_missing()
{
    if (!setup_cpu.missing[0])
        return false;
    for (unsigned i = 1; i < SETUP_CPU_WORDS; i++)
        if (setup_cpu.missing[i])
            return false;
    return true;
}

uint32_t leaf1_edx()
{
    return rm::cpuid(1, 0).edx;
}

// Picks a fix-up by vendor, since the model-specific registers differ between them. Outside the
// Transmeta branch, missing & ~mask must be 0: every missing bit has to be one that the branch can
// supply. The outcome goes into features[0], so the caller must run compute_missing again.
void fix_up_word0()
{
    uint32_t missing = setup_cpu.missing[0];
    vendor v = cpu_vendor();
    if (!(missing & ~(BIT_SSE | BIT_SSE2)) && v == vendor::amd) {
        // SSE and SSE2 hidden by the hardware configuration register.
        rm::wrmsr(0xC0010015, rm::rdmsr(0xC0010015) & ~(uint64_t{1} << 15));
        setup_cpu.features[0] = leaf1_edx();
    } else if (!(missing & ~BIT_CX8) && v == vendor::centaur && setup_cpu.model >= 6) {
        rm::wrmsr(0x1107, rm::rdmsr(0x1107) | 0x82);
        setup_cpu.features[0] |= BIT_CX8;
    } else if (v == vendor::transmeta) {
        // The low half is all ones only while leaf 1 is read; features[0] keeps that reading after
        // the saved value is put back.
        uint64_t kept = rm::rdmsr(0x80860004);
        rm::wrmsr(0x80860004, (kept & 0xFFFFFFFF00000000) | 0xFFFFFFFF);
        setup_cpu.features[0] = leaf1_edx();
        rm::wrmsr(0x80860004, kept);
    } else if (!(missing & ~BIT_PAE) && v == vendor::intel && setup_cpu.family == 6 &&
               (setup_cpu.model == 9 || setup_cpu.model == 13)) {
        // The family, not the level: with long mode the level is 64 by now.
        if (flag_position("forcepae")) {
            setup_printf("WARNING: Forcing PAE in CPU flags\n");
            setup_cpu.features[0] |= BIT_PAE;
        } else {
            setup_printf("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
        }
    }
}

void print_cpu_name(const char* fmt, int level)
{
    if (level == SETUP_CPU_LEVEL_REQUIRED) {
        setup_printf(fmt, "x86-64");
        return;
    }
    char name[12];
    // Family 6 gives "i686", the initial level 4 gives "i486", and family 15 is shown as "i686"
    // too.
    setup_sprintf(name, "i%d86", level == 15 ? 6 : level);
    setup_printf(fmt, name);
}

const char* feature_name(unsigned word, unsigned bit)
{
    // A record is two key bytes, the name and its NUL, hence the step of 3 plus the name length: 6
    // bytes for "fpu". The NUL that ends the literal serves as the empty name after the last key.
    for (const char* p = feature_names; p[2] != 0; p += 3 + setup_strnlen(p + 2, 16)) {
        if (static_cast<uint8_t>(p[0]) == word && static_cast<uint8_t>(p[1]) == bit)
            return p + 2;
    }
    return nullptr;
}

}  // namespace

void cpu_read_features()
{
    if (setup_cpu.loaded)
        return;
    setup_cpu.loaded = true;
    // This bit lasts only if leaf 1 is not read; otherwise EDX replaces the whole word below.
    if (fpu_present())
        setup_cpu.features[0] |= 1;
    // A processor without CPUID (the ID flag does not move) has no leaf to read.
    if (!rm::cpuid_available())
        return;
    rm::cpuid_result r = rm::cpuid(0, 0);
    uint32_t max_leaf = r.eax;
    setup_cpu.vendor[0] = r.ebx;
    setup_cpu.vendor[1] = r.edx;
    setup_cpu.vendor[2] = r.ecx;
    if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
        r = rm::cpuid(1, 0);
        setup_cpu.features[4] = r.ecx;
        setup_cpu.features[0] = r.edx;
        setup_cpu.family = setup_cpu.level = static_cast<int>((r.eax >> 8) & 0xF);
        setup_cpu.model = static_cast<int>((r.eax >> 4) & 0xF);
        // From family 6 on, EAX bits 16-19 become the high digit of the model: EAX 0x000906EA
        // gives family 6, model 0xE + 0x90 = 0x9E.
        if (setup_cpu.family > 5)
            setup_cpu.model += static_cast<int>((r.eax >> 12) & 0xF0);
    }
    if (max_leaf >= 7)
        setup_cpu.features[16] = rm::cpuid(7, 0).ecx;
    // A processor without extended leaves may answer with unrelated data, so the result counts
    // only inside the extended range.
    r = rm::cpuid(0x80000000, 0);
    if (r.eax >= 0x80000001 && r.eax <= 0x8000FFFF) {
        r = rm::cpuid(0x80000001, 0);
        setup_cpu.features[6] = r.ecx;
        setup_cpu.features[1] = r.edx;
    }
}

void cpu_probe_levels(int* level, int* required, const uint32_t** missing)
{
    for (uint32_t& w : setup_cpu.features)
        w = 0;
    // Stays 4 when there is no CPUID to read; otherwise leaf 1 replaces it with the family.
    setup_cpu.level = 4;
    cpu_read_features();
    bool any = compute_missing();
    if (setup_cpu.features[1] & BIT_LM)
        setup_cpu.level = SETUP_CPU_LEVEL_REQUIRED;
    if (only_word0_missing()) {
        fix_up_word0();
        any = compute_missing();
    }
    *level = setup_cpu.level;
    *required = SETUP_CPU_LEVEL_REQUIRED;
    *missing = any ? setup_cpu.missing : nullptr;
}

int cpu_check_or_report()
{
    int level, required;
    const uint32_t* missing;
    cpu_probe_levels(&level, &required, &missing);
    if (level < required) {
        print_cpu_name("This kernel requires an %s CPU, ", required);
        print_cpu_name("but only detected an %s CPU.\n", level);
        return -1;
    }
    if (missing) {
        setup_printf("This kernel requires the following features not present on the CPU:\n");
        for (unsigned word = 0; word < SETUP_CPU_WORDS; word++)
            for (unsigned bit = 0; bit < 32; bit++)
                if (missing[word] & (1u << bit)) {
                    const char* name = feature_name(word, bit);
                    // A missing bit without a name is left out of the list but still makes the
                    // check fail.
                    if (name)
                        setup_printf("%s ", name);
                }
        setup_printf("\n");
        return -1;
    }
    return 0;
}
