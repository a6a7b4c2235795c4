// The SEV-SNP CPUID table lookup and its post-processing.
#include <map>

#include "coco_test_support.h"

namespace {

using fake_hw::Stop;

// The processor's real answers, as the fallback request would bring them.
struct RealCpu {
    std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>> answers;
    // Keeps the order of the requests, so a test can check which function and index were asked
    // for, or that nothing was asked.
    std::vector<std::pair<uint32_t, uint32_t>> asked;
};

void ask_real_cpu(void* context, cpuid_leaf* leaf)
{
    auto* cpu = static_cast<RealCpu*>(context);
    cpu->asked.push_back({leaf->function, leaf->index});
    // A function without a prepared answer yields four zeros, because operator[] creates a zeroed
    // element.
    auto a = cpu->answers[{leaf->function, leaf->index}];
    leaf->eax = a[0];
    leaf->ebx = a[1];
    leaf->ecx = a[2];
    leaf->edx = a[3];
}

class SnpCpuid : public CocoTest {
protected:
    // The defaults suit entries that do not depend on the XSAVE state; only the tests of function
    // 0xD pass other values for xcr0_in and xss_in.
    void entry(uint32_t function, uint32_t index, uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0,
               uint64_t xcr0_in = 1, uint64_t xss_in = 0)
    {
        firmware.entries[firmware.count++] = {function, index, xcr0_in, xss_in, eax, ebx, ecx, edx, 0};
    }
    void install() { snp_cpuid_table_install(&firmware); }
    cpuid_leaf lookup(uint32_t function, uint32_t index, int want = 0)
    {
        // The registers start with a pattern that is neither 0 nor a table value, so one that the
        // lookup forgets to write shows up even where zeros are expected.
        cpuid_leaf leaf{function, index, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
        int r = 1;
        EXPECT_EQ(FAKE_HW_RUN(r = snp_cpuid_lookup(ask_real_cpu, &cpu, &leaf)), Stop::none);
        EXPECT_EQ(r, want) << std::hex << function << "/" << index;
        return leaf;
    }
    snp_cpuid_info firmware{};
    RealCpu cpu;
};

TEST_F(SnpCpuid, NoTable)
{
    cpuid_leaf leaf{1, 0, 0, 0, 0, 0};
    // Without an installed table the lookup returns -95 and leaves it to the caller to get the
    // values some other way.
    EXPECT_EQ(snp_cpuid_lookup(ask_real_cpu, &cpu, &leaf), -95);
}

TEST_F(SnpCpuid, InstallTakesTheRangeMaxima)
{
    // The extended range comes first on purpose: the maxima are found by function number, not by
    // position in the table.
    entry(0x80000000, 0, 0x80000008);
    entry(0, 0, 0xD);
    entry(0, 0, 0x10);  // a later entry wins
    entry(0x40000000, 0, 0x40000001);
    install();
    EXPECT_EQ(cpuid_std_max, 0x10u);
    EXPECT_EQ(cpuid_hyp_max, 0x40000001u);
    EXPECT_EQ(cpuid_ext_max, 0x80000008u);
    EXPECT_EQ(snp_cpuid_table.count, 4u);
}

TEST_F(SnpCpuid, WithoutFunctionZeroStandardFunctionsAreZeros)
{
    entry(0x80000000, 0, 0x80000008);
    install();
    // OSXSAVE and PKE are on, so if functions 1 and 7 were post-processed they would get ECX bits
    // 27 and 4. Zeros therefore prove that functions beyond the standard range skip that step.
    fake_hw::state().cr4 = 1u << 18 | 1u << 22;
    for (uint32_t function : {1u, 7u, 0xBu}) {
        cpuid_leaf leaf = lookup(function, 0);
        EXPECT_EQ(leaf.eax | leaf.ebx | leaf.ecx | leaf.edx, 0u) << function;
    }
    EXPECT_TRUE(cpu.asked.empty()) << "no post-processing";
}

TEST_F(SnpCpuid, SubleavesAndPlainFunctions)
{
    entry(0, 0, 0x10);
    entry(4, 0, 0x11);
    entry(4, 1, 0x22);
    entry(0x80000000, 0, 0x80000008);
    entry(0x80000008, 0, 0x3030);
    install();
    EXPECT_EQ(lookup(4, 1).eax, 0x22u);
    EXPECT_EQ(lookup(4, 0).eax, 0x11u);
    // A sub-leaf that the table lacks is no error: the lookup succeeds with zeros, as lookup's
    // default want of 0 demands.
    EXPECT_EQ(lookup(4, 2).eax, 0u);
    EXPECT_EQ(lookup(0x80000008, 5).eax, 0x3030u) << "the index of a plain function does not matter";
    EXPECT_EQ(lookup(0x80000009, 0).eax, 0u) << "beyond the extended range";
}

TEST_F(SnpCpuid, ProcessorOwnValues)
{
    entry(0, 0, 0x10);
    entry(1, 0, 0x00A00F11, 0x77010800, 0x7ED8320B, 0x178BFBFF & ~(1u << 9));
    entry(0xB, 1, 1, 2, 0x201, 0xAAAA);
    entry(0x80000000, 0, 0x8000001E);
    entry(0x8000001E, 0, 0x11, 0x0101, 0x0202, 0x33);
    install();
    // The surplus bits in these answers must be ignored. From function 1 only the top byte of EBX
    // is taken, so 0x77010800 becomes 0x05010800, along with EDX bit 9. From 0x8000001E come all
    // of EAX and the low bytes of EBX and ECX, so 0x0101 becomes 0x0105; EDX stays the table's
    // 0x33.
    cpu.answers[{1, 0}] = {0, 0x05FFFFFF, 0, 1u << 9};
    cpu.answers[{0xB, 0}] = {0, 0, 0, 5};
    cpu.answers[{0x8000001E, 0}] = {0x0A, 0xFFFF05, 0xFFFF06, 0x99};

    fake_hw::state().cr4 = 1u << 18;  // OSXSAVE
    cpuid_leaf leaf = lookup(1, 0);
    EXPECT_EQ(leaf.ebx, 0x05010800u) << "initial APIC ID from the processor";
    EXPECT_EQ(leaf.edx, 0x178BFBFFu) << "APIC bit from the processor";
    EXPECT_EQ(leaf.ecx, 0x7ED8320Bu | 1u << 27);
    fake_hw::state().cr4 = 0;
    // OSXSAVE is only added, not removed: the table's ECX already has bit 27 set, and with CR4
    // clear it comes back as it was. OSPKE in function 7 behaves differently and is cleared.
    EXPECT_EQ(lookup(1, 0).ecx, 0x7ED8320Bu);

    leaf = lookup(0xB, 1);
    EXPECT_EQ(leaf.edx, 5u) << "x2APIC ID";
    EXPECT_EQ(leaf.ecx, 0x201u);
    // The two lookups of function 1 made requests 0 and 1, so this one is number 2.
    EXPECT_EQ(cpu.asked[2], (std::pair<uint32_t, uint32_t>{0xB, 0})) << "asked with index 0";

    leaf = lookup(0x8000001E, 0);
    EXPECT_EQ(leaf.eax, 0x0Au);
    EXPECT_EQ(leaf.ebx, 0x0105u);
    EXPECT_EQ(leaf.ecx, 0x0206u);
    EXPECT_EQ(leaf.edx, 0x33u);
}

TEST_F(SnpCpuid, OspkeFollowsCr4EvenForAMissingSubleaf)
{
    entry(0, 0, 0x10);
    entry(7, 0, 0, 0x219C91A9, 0x40068C | 1u << 4, 0);
    install();
    fake_hw::state().cr4 = 1u << 22;
    // Sub-leaf 1 is not in the table and starts as zeros, but function 7 is within range, so bit 4
    // is still set from CR4. With CR4 clear, the bit is removed from the table's value for
    // sub-leaf 0.
    EXPECT_EQ(lookup(7, 1).ecx, 1u << 4);
    fake_hw::state().cr4 = 0;
    EXPECT_EQ(lookup(7, 0).ecx, 0x40068Cu);
}

// An xcr0 of 0 means that OSXSAVE is off. In eax_flags, bit 1 is XSAVEC and bit 3 is XSAVES, as
// sub-leaf 1 reports them.
struct XsaveCase {
    const char* what;
    uint64_t xcr0, xss;
    uint32_t index, eax_flags;
    int want;
    uint32_t size;
};

TEST_F(SnpCpuid, XsaveSizes)
{
    // Index 0 wants the standard size, the furthest end of an enabled component: component 9 ends
    // at 2688 + 8 = 2696. Index 1 wants the compacted size, 576 plus the sum of the sizes. Without
    // components beyond x87 and SSE, 576 remains. An enabled component without a table entry, such
    // as bit 7 in 0x87 or bit 11 in the XSS value 0x800, gives -22.
    const XsaveCase cases[] = {
        {"standard, x87 SSE AVX", 0x7, 0, 0, 0, 0, 832},
        {"standard, AVX and PKRU", 0x207, 0, 0, 0, 0, 2696},
        {"standard without OSXSAVE", 0, 0, 0, 0, 0, 576},
        {"XSAVES with XSS", 0x7, 0x100, 1, 1u << 3, 0, 576 + 256 + 128},
        {"XSAVEC ignores XSS", 0x207, 0, 1, 1u << 1, 0, 576 + 256 + 8},
        {"neither compacted form", 0x7, 0, 1, 0, -22, 0},
        {"enabled component missing", 0x87, 0, 0, 0, -22, 0},
        {"XSS component missing", 0x7, 0x800, 1, 1u << 3, -22, 0},
    };
    for (const XsaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The table belongs to this class, which has no SetUp of its own, so without this line the
        // entries of earlier rows would stay and pile up.
        firmware = {};
        entry(0, 0, 0xD);
        entry(0xD, 0, 0x7, 0x240, 0x988, 0, 0x7);  // the wrong base state: not taken
        entry(0xD, 0, 0x207, 0x240, 0x988, 0, 0x3);
        entry(0xD, 1, 0x1 | c.eax_flags, 0x240, 0x100, 0, 0x1);
        entry(0xD, 1, 0x1, 0x240, 0x100, 0, 0x1, 0x100);  // with XSS in: not taken
        entry(0xD, 2, 256, 576);
        entry(0xD, 2, 999, 9999);  // counted once
        entry(0xD, 8, 128, 0);
        entry(0xD, 9, 8, 2688);
        install();
        auto& s = fake_hw::state();
        if (c.xcr0) {
            s.cr4 = 1u << 18;
            s.xcr0 = c.xcr0;
        }
        if (c.eax_flags & (1u << 3))
            s.msrs[0xDA0] = c.xss;  // XSS is read only with XSAVES
        cpuid_leaf leaf = lookup(0xD, c.index, c.want);
        if (c.want == 0) {
            EXPECT_EQ(leaf.ebx, c.size);
            // EAX tells which entry was used: 0x207 comes from the one with xcr0_in 3, while the
            // entry with 7 would have given 0x7.
            EXPECT_EQ(leaf.eax, c.index == 0 ? 0x207u : (0x1u | c.eax_flags));
        }
    }
}

}  // namespace
