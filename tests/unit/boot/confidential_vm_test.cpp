// Confidential-VM detection through the processor seam: SEV status bits, TDX's vendor
// leaf, Hyper-V isolation, and the leaves that must be there first.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "boot/confidential-vm.h"
#include "fake_cpu.h"

namespace {

using cpu::CpuidResult;

// Bit 31 of ECX in CPUID leaf 1, which a hypervisor sets to tell a guest that it runs under one.
constexpr uint32_t HYPERVISOR = 1u << 31;

// Stores the whole result under subleaf 0, so a second call for the same leaf replaces all four
// registers.
void set_leaf(uint32_t leaf, CpuidResult r)
{
    fake_cpu::state().cpuid[{leaf, 0}] = r;
}

// The array type takes only literals of 12 characters plus the NUL, the length that fills three
// 4-byte registers.
void guest(const char (&vendor)[13], uint32_t max_basic_leaf, bool hypervisor = true)
{
    fake_cpu::set_vendor(vendor, max_basic_leaf);
    set_leaf(1, {0, 0, hypervisor ? HYPERVISOR : 0, 0});
}

// An empty sev_status leaves the MSR without an entry, which differs from a status of 0: it suits
// cases where detection must decide without reading it.
void amd(uint32_t max_extended, uint32_t encryption_eax, std::optional<uint64_t> sev_status)
{
    guest("AuthenticAMD", 0x10);
    set_leaf(0x80000000, {max_extended, 0, 0, 0});
    set_leaf(0x8000001F, {encryption_eax, 0, 0, 0});
    if (sev_status)
        fake_cpu::state().msrs[0xC0010131] = *sev_status;
}

// Leaf 0x21 is filled even when max_basic_leaf is 0x20, so that case is false only if the reported
// maximum is checked before the text.
void intel(uint32_t max_basic_leaf, const char (&tdx)[13])
{
    guest("GenuineIntel", max_basic_leaf);
    CpuidResult r{};
    // The TDX text runs EBX, EDX, ECX, as the vendor text in leaf 0 does; Hyper-V's runs EBX, ECX,
    // EDX.
    fake_cpu::set_registers_text(&r, &CpuidResult::ebx, &CpuidResult::edx, &CpuidResult::ecx, tdx);
    set_leaf(0x21, r);
}

// Hyper-V's leaves: vendor (highest leaf and text), features EBX, isolation EBX.
void hyperv(uint32_t max_leaf, const char (&vendor)[13], uint32_t features_ebx, uint32_t isolation_ebx)
{
    // EAX carries the highest leaf and the text goes to the other three registers. The later
    // leaves are written whatever max_leaf says, so the range cases depend on the check of EAX.
    CpuidResult v{max_leaf, 0, 0, 0};
    fake_cpu::set_registers_text(&v, &CpuidResult::ebx, &CpuidResult::ecx, &CpuidResult::edx, vendor);
    set_leaf(0x40000000, v);
    set_leaf(0x40000003, {0, features_ebx, 0, 0});
    set_leaf(0x4000000C, {0, isolation_ebx, 0, 0});
}

// Both are bits of the features EBX; the cases want isolation to count with bit 22 set and bit 12
// clear.
constexpr uint32_t ISOLATED = 1u << 22;
constexpr uint32_t CPU_MANAGEMENT = 1u << 12;

TEST(ConfidentialVm, Detection)
{
    struct Case {
        const char* what;
        // A function lets a case stack helpers, or clear one register after them.
        std::function<void()> setup;
        bool want;
    } cases[] = {
        {"no CPUID leaf above 0", [] { guest("AuthenticAMD", 0); }, false},
        {"no hypervisor", [] { amd(0x8000001F, 2, 1); fake_cpu::state().cpuid[{1, 0}].ecx = 0; }, false},
        {"SEV guest", [] { amd(0x8000001F, 2, 1); }, true},
        {"SEV-ES bit only", [] { amd(0x8000001F, 2, 2); }, true},
        {"SEV-SNP bit only", [] { amd(0x8000001F, 2, 4); }, true},
        {"SEV offered, not active", [] { amd(0x8000001F, 2, 0x8); }, false},
        {"no encryption leaf", [] { amd(0x8000001E, 2, std::nullopt); }, false},
        {"AMD without SEV, no Hyper-V", [] { amd(0x8000001F, 0, std::nullopt); }, false},
        {"AMD, Hyper-V SNP isolation",
         [] {
             // With encryption EAX 0 the SEV path cannot answer, so the result rests on Hyper-V's
             // leaves.
             amd(0x8000001F, 0, std::nullopt);
             hyperv(0x4000000C, "Microsoft Hv", ISOLATED, 2);
         },
         true},
        {"AMD, Hyper-V TDX isolation is not AMD's",
         [] {
             amd(0x8000001F, 0, std::nullopt);
             hyperv(0x4000000C, "Microsoft Hv", ISOLATED, 3);
         },
         false},
        {"TDX guest", [] { intel(0x21, "IntelTDX    "); }, true},
        {"TDX leaf not reported", [] { intel(0x20, "IntelTDX    "); }, false},
        {"another text in the TDX leaf", [] { intel(0x21, "IntelTDX0000"); }, false},
        {"Intel, Hyper-V TDX isolation",
         [] {
             intel(0x21, "            ");
             // 0xF3 & 0xF is 3, the TDX type. The extra feature bit 3 shows that the features are
             // tested bit by bit, not compared whole.
             hyperv(0x4000000C, "Microsoft Hv", ISOLATED | (1u << 3), 0xF3);  // only bits 0-3 count
         },
         true},
        {"Intel, Hyper-V isolated but with CPU management",
         [] {
             intel(0x21, "            ");
             hyperv(0x4000000C, "Microsoft Hv", ISOLATED | CPU_MANAGEMENT, 3);
         },
         false},
        {"Intel, Hyper-V not isolated",
         [] {
             intel(0x21, "            ");
             hyperv(0x4000000C, "Microsoft Hv", 0, 3);
         },
         false},
        {"Intel, Hyper-V's highest leaf too low",
         [] {
             intel(0x21, "            ");
             hyperv(0x40000004, "Microsoft Hv", ISOLATED, 3);
         },
         false},
        {"Intel, Hyper-V's highest leaf too high",
         [] {
             intel(0x21, "            ");
             // This is above 0x4000000C, so a lower bound alone would accept it; the range needs
             // an upper bound too.
             hyperv(0x40010000, "Microsoft Hv", ISOLATED, 3);
         },
         false},
        {"Intel, another hypervisor's vendor",
         [] {
             intel(0x21, "            ");
             hyperv(0x4000000C, "KVMKVMKVM\0\0\0", ISOLATED, 3);
         },
         false},
        {"another vendor", [] { guest("HygonGenuine", 0x21); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the reset, an MSR entry from an SEV case would survive into cases that set none.
        fake_cpu::reset();
        c.setup();
        EXPECT_EQ(confidential_vm_detect(), c.want);
    }
}

TEST(ConfidentialVm, TheSevStatusIsReadOnlyWhenSevIsOffered)
{
    fake_cpu::reset();
    amd(0x8000001F, 0, std::nullopt);
    EXPECT_FALSE(confidential_vm_detect());
    EXPECT_TRUE(fake_cpu::state().msr_reads.empty());
    // No reset here: the read log is still empty, so the final check sees exactly the reads of
    // this second call.
    amd(0x8000001F, 2, 0);
    EXPECT_FALSE(confidential_vm_detect());
    // The braces make a list of one element, so a repeated read or another MSR would fail the
    // comparison.
    EXPECT_EQ(fake_cpu::state().msr_reads, std::vector<uint32_t>{0xC0010131});
}

}  // namespace
