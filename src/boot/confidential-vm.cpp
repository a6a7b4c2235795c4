/*
 * Works out from CPUID, and on AMD one model-specific register, whether the processor presents a
 * confidential guest. A clear hypervisor bit ends the search at once; after that the vendor text
 * picks the AMD or Intel branch. Each branch looks for the processor's own sign and can turn to
 * the Hyper-V isolation leaf when that is missing. Other vendors give false.
 */
#include "boot/confidential-vm.h"

#include "boot/cpu.h"

namespace {

constexpr uint32_t CPUID_FEATURES = 1;
constexpr uint32_t CPUID_FEATURES_ECX_HYPERVISOR = 1u << 31;
constexpr uint32_t CPUID_EXTENDED_MAX = 0x80000000;
constexpr uint32_t CPUID_AMD_ENCRYPTION = 0x8000001F;
constexpr uint32_t CPUID_AMD_ENCRYPTION_EAX_SEV = 1u << 1;
constexpr uint32_t MSR_AMD_SEV_STATUS = 0xC0010131;
constexpr uint64_t MSR_AMD_SEV_STATUS_ANY = 0x7;  // SEV, SEV-ES, SEV-SNP enabled
constexpr uint32_t CPUID_TDX = 0x21;
constexpr uint32_t CPUID_HV_VENDOR = 0x40000000;
constexpr uint32_t CPUID_HV_VENDOR_MIN = 0x40000005;
constexpr uint32_t CPUID_HV_VENDOR_MAX = 0x4000FFFF;
constexpr uint32_t CPUID_HV_FEATURES = 0x40000003;
constexpr uint32_t CPUID_HV_FEATURES_EBX_ISOLATION = 1u << 22;
constexpr uint32_t CPUID_HV_FEATURES_EBX_CPU_MANAGEMENT = 1u << 12;
constexpr uint32_t CPUID_HV_ISOLATION = 0x4000000C;
constexpr uint32_t CPUID_HV_ISOLATION_EBX_TYPE = 0xF;

// The 12 bytes of three registers, in the order given, equal the text.
bool registers_spell(uint32_t a, uint32_t b, uint32_t c, const char (&text)[13])
{
    const uint32_t regs[3] = {a, b, c};
    // Byte i is in register i / 4, lowest byte first: i = 5 reads bits 8 to 15 of b. The text's
    // closing NUL is not compared.
    for (int i = 0; i < 12; i++)
        if (static_cast<char>(regs[i / 4] >> (8 * (i % 4))) != text[i])
            return false;
    return true;
}

}  // namespace

bool hv_isolation_check(uint32_t isolation_type)
{
    cpu::CpuidResult vendor = cpu::cpuid(CPUID_HV_VENDOR, 0);
    if (vendor.eax < CPUID_HV_VENDOR_MIN || vendor.eax > CPUID_HV_VENDOR_MAX ||
        !registers_spell(vendor.ebx, vendor.ecx, vendor.edx, "Microsoft Hv"))
        return false;

    cpu::CpuidResult features = cpu::cpuid(CPUID_HV_FEATURES, 0);
    if (!(features.ebx & CPUID_HV_FEATURES_EBX_ISOLATION) || (features.ebx & CPUID_HV_FEATURES_EBX_CPU_MANAGEMENT))
        return false;

    return (cpu::cpuid(CPUID_HV_ISOLATION, 0).ebx & CPUID_HV_ISOLATION_EBX_TYPE) == isolation_type;
}

bool confidential_vm_detect()
{
    cpu::CpuidResult basic = cpu::cpuid(0, 0);
    if (basic.eax < CPUID_FEATURES || !(cpu::cpuid(CPUID_FEATURES, 0).ecx & CPUID_FEATURES_ECX_HYPERVISOR))
        return false;

    // Leaf 0 spells the vendor in the order EBX, EDX, ECX, unlike the Hyper-V leaf, which runs
    // EBX, ECX, EDX.
    if (registers_spell(basic.ebx, basic.edx, basic.ecx, "AuthenticAMD")) {
        if (cpu::cpuid(CPUID_EXTENDED_MAX, 0).eax < CPUID_AMD_ENCRYPTION)
            return false;
        // RDMSR faults on a register the processor lacks, so the status is read only once the SEV
        // bit is seen.
        if (cpu::cpuid(CPUID_AMD_ENCRYPTION, 0).eax & CPUID_AMD_ENCRYPTION_EAX_SEV)
            return (cpu::rdmsr(MSR_AMD_SEV_STATUS) & MSR_AMD_SEV_STATUS_ANY) != 0;
        return hv_isolation_check(HV_ISOLATION_TYPE_SNP);
    }
    if (registers_spell(basic.ebx, basic.edx, basic.ecx, "GenuineIntel")) {
        // Intel processors answer a leaf above their maximum with another leaf's data, so the
        // range is checked before the TDX text.
        if (basic.eax < CPUID_TDX)
            return false;
        cpu::CpuidResult tdx = cpu::cpuid(CPUID_TDX, 0);
        if (registers_spell(tdx.ebx, tdx.edx, tdx.ecx, "IntelTDX    "))
            return true;
        return hv_isolation_check(HV_ISOLATION_TYPE_TDX);
    }
    return false;
}
