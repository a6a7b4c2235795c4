/*
 * Runs the setup program's processor check against a scripted processor and compares its return
 * value, screen text and MSR writes with the expected ones. A test fills the fake's CPUID leaves,
 * MSRs and command line and then calls the check, which leaves its findings in setup_cpu. That
 * global and the fake machine outlast a single check, so a test that goes through several
 * processors calls fake::reset() before it describes the next one. For two of the fix-ups an
 * on_wrmsr handler changes the CPUID answer at the moment the MSR is written.
 */
#include <string>

#include "cpu_check.h"
#include "setup_test.h"

namespace {

constexpr uint32_t REQUIRED_EDX = 0x0700A169;  // fpu pse msr pae cx8 pge cmov fxsr sse sse2
constexpr uint32_t LM = 1u << 29;
constexpr uint32_t PAE = 1u << 6, CX8 = 1u << 8, CMOV = 1u << 15, SSE = 1u << 25, SSE2 = 1u << 26;

// Fields follow the order in which CPUID leaf 0 spells the vendor string, EBX, EDX, ECX, with the
// first character in the low byte: 0x756E6547 reads "Genu". INTEL and TRANSMETA share that first
// word, so only the other two tell them apart.
struct Vendor {
    uint32_t ebx, edx, ecx;
};
constexpr Vendor INTEL = {0x756E6547, 0x49656E69, 0x6C65746E};
constexpr Vendor AMD = {0x68747541, 0x69746E65, 0x444D4163};
constexpr Vendor CENTAUR = {0x746E6543, 0x48727561, 0x736C7561};
constexpr Vendor TRANSMETA = {0x756E6547, 0x54656E69, 0x3638784D};

const char* const FEATURES = "This kernel requires the following features not present on the CPU:\r\n";

class CpuCheckTest : public SetupTest {
protected:
    // A processor with leaves 0, 1 and 0x80000001.
    void processor(Vendor v, uint32_t signature, uint32_t edx, uint32_t ext_edx)
    {
        // The result is filled as EAX, EBX, ECX, EDX, so the last two words change places against
        // Vendor. EAX = 7 is the highest basic leaf and thereby announces the leaf 7 entry below.
        m().cpuid[{0, 0}] = {7, v.ebx, v.ecx, v.edx};
        m().cpuid[{1, 0}] = {signature, 0, 0x00000001, edx};
        m().cpuid[{7, 0}] = {0, 0, 0x00000004, 0};
        // EAX names the highest extended leaf; it has to reach 0x80000001, whose EDX carries the
        // long mode bit.
        m().cpuid[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
        m().cpuid[{0x80000001, 0}] = {0, 0, 0x00000001, ext_edx};
    }

    // The command line goes into the fake's memory and setup_boot_params, both of which
    // fake::reset() clears, so a reset belongs before this call and not between its two steps.
    int check(const char* cmdline = "")
    {
        fake::set_command_line(cmdline);
        return cpu_check_or_report();
    }
};

TEST_F(CpuCheckTest, FitProcessorPasses)
{
    processor(INTEL, 0x000306A9, REQUIRED_EDX, LM);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(m().screen, "");
    EXPECT_EQ(setup_cpu.level, 64);
    EXPECT_EQ(setup_cpu.family, 6);
    // 0x000306A9 splits into extended model 3, family 6, model 0xA and stepping 9, which gives (3
    // << 4) + 0xA = 0x3A.
    EXPECT_EQ(setup_cpu.model, 0x3A);  // extended model added from family 6 up
    EXPECT_EQ(setup_cpu.features[4], 1u);
    EXPECT_EQ(setup_cpu.features[6], 1u);
    // Leaf 7 answers ECX = 4 while leaves 1 and 0x80000001 answer 1, so a word taken from leaf 7
    // by mistake, or stored in the wrong slot, shows here.
    EXPECT_EQ(setup_cpu.features[16], 4u);
    EXPECT_TRUE(m().msr_writes.empty());
}

TEST_F(CpuCheckTest, Refusals)
{
    // The level is judged before the features: the family 5 row also lacks fxsr, sse and sse2
    // (0x0000A169), yet its message names the level alone. A row with LM passes that step and gets
    // the feature list, in bit order: fpu is bit 0, cx8 bit 8, sse2 bit 26.
    const struct {
        const char* what;
        Vendor vendor;
        uint32_t signature, edx, ext_edx;
        std::string screen;
    } cases[] = {
        {"32-bit processor of family 6", INTEL, 0x00000663, REQUIRED_EDX, 0,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 15 reads as i686", INTEL, 0x00000F29, REQUIRED_EDX, 0,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 5", INTEL, 0x00000543, 0x0000A169, 0,
         "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n"},
        {"long mode without cmov", AMD, 0x00000663, REQUIRED_EDX & ~CMOV, LM,
         std::string(FEATURES) + "cmov \r\n"},
        {"several features", INTEL, 0x000306A9, REQUIRED_EDX & ~(1u | CX8 | SSE2), LM,
         std::string(FEATURES) + "fpu cx8 sse2 \r\n"},
        // Words 0 and 1 both miss bits: no fix-up, and the level decides.
        {"AMD without sse and long mode", AMD, 0x00000663, REQUIRED_EDX & ~SSE, 0,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"Centaur below model 6 gets no cx8 fix-up", CENTAUR, 0x00000653, REQUIRED_EDX & ~CX8, LM,
         std::string(FEATURES) + "cx8 \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Features are read once and then kept in setup_cpu, so without this reset a later row
        // would be judged by the first row's processor.
        fake::reset();
        processor(c.vendor, c.signature, c.edx, c.ext_edx);
        EXPECT_EQ(check(), -1);
        EXPECT_EQ(m().screen, c.screen);
        // A fix-up tried on the wrong vendor, model or set of missing bits would leave a write
        // here even if the message came out right.
        EXPECT_TRUE(m().msr_writes.empty());
    }
}

// A processor without CPUID (its ID flag does not move) is never asked.
TEST_F(CpuCheckTest, WithoutCpuidTheLevelStaysAt486)
{
    m().cpuid_available = false;
    EXPECT_EQ(check(), -1);
    EXPECT_EQ(m().cpuid_calls, 0u);
    EXPECT_EQ(m().screen, "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n");
    EXPECT_EQ(setup_cpu.features[0], 1u);  // the FPU found by its probe
}

TEST_F(CpuCheckTest, FpuProbe)
{
    m().cpuid_available = false;
    m().cr0 = 0x1C;  // EM and TS set: both cleared
    m().fpu_present = false;
    cpu_read_features();
    // 0x1C without bit 2 (EM) and bit 3 (TS) is 0x10. The vector has one element, so both bits
    // must go in a single write.
    EXPECT_EQ(m().cr0_writes, std::vector<uint32_t>{0x10});
    EXPECT_EQ(setup_cpu.features[0], 0u);
    // A second call does nothing.
    m().fpu_present = true;
    // The FPU is now present, but the result of the first call has to stand.
    cpu_read_features();
    EXPECT_EQ(setup_cpu.features[0], 0u);
}

TEST_F(CpuCheckTest, AmdWithSseSwitchedOff)
{
    processor(AMD, 0x00000F48, REQUIRED_EDX & ~(SSE | SSE2), LM);
    // Bit 24 is set beside bit 15 to prove that the update keeps the other bits: 0x01008000
    // becomes 0x01000000.
    m().msrs[0xC0010015] = 0x0000000001008000;
    // The flags appear only after bit 15 is cleared, so the check passes only if it asks CPUID
    // again after the write.
    m().on_wrmsr = [this](uint32_t msr, uint64_t v) {
        if (msr == 0xC0010015 && !(v & 0x8000))
            m().cpuid[{1, 0}].edx = REQUIRED_EDX;
    };
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(m().msrs[0xC0010015], 0x0000000001000000u);
    EXPECT_EQ(setup_cpu.level, 64);
    EXPECT_EQ(m().screen, "");
}

TEST_F(CpuCheckTest, CentaurCx8AndTransmeta)
{
    processor(CENTAUR, 0x00000690, REQUIRED_EDX & ~CX8, LM);
    // The upper half and bit 0 must survive while bits 1 and 7 are added: 0x01 | 0x82 = 0x83. No
    // handler changes CPUID here, so the pass cannot depend on CPUID reporting cx8 afterwards.
    m().msrs[0x1107] = 0x0000000500000001;
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(m().msrs[0x1107], 0x0000000500000083u);

    fake::reset();
    processor(TRANSMETA, 0x00000543, REQUIRED_EDX & ~SSE2, LM);
    m().msrs[0x80860004] = 0x0000000700FF00FF;
    // The full flags show only while the low half of the MSR is all ones, and the restoring write
    // takes sse2 away again. The features therefore have to be read between the two writes.
    m().on_wrmsr = [this](uint32_t msr, uint64_t v) {
        m().cpuid[{1, 0}].edx = (msr == 0x80860004 && static_cast<uint32_t>(v) == 0xFFFFFFFF)
                                    ? REQUIRED_EDX : REQUIRED_EDX & ~SSE2;
    };
    EXPECT_EQ(check(), 0);
    const std::vector<std::pair<uint32_t, uint64_t>> writes = {{0x80860004, 0x00000007FFFFFFFF},
                                                               {0x80860004, 0x0000000700FF00FF}};
    EXPECT_EQ(m().msr_writes, writes);
}

TEST_F(CpuCheckTest, IntelWithoutPae)
{
    // The model is the second hex digit from the right: 9 in 0x690 and 0xD, or 13, in 0x6D8.
    for (uint32_t signature : {0x00000690u, 0x000006D8u}) {  // models 9 and 13
        fake::reset();
        processor(INTEL, signature, REQUIRED_EDX & ~PAE, LM);
        EXPECT_EQ(check(), -1);
        EXPECT_EQ(m().screen, "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\r\n" +
                                  std::string(FEATURES) + "pae \r\n");

        fake::reset();
        processor(INTEL, signature, REQUIRED_EDX & ~PAE, LM);
        // The option is found behind another word, and "quiet" does not silence this warning.
        EXPECT_EQ(check("quiet forcepae"), 0);
        EXPECT_EQ(m().screen, "WARNING: Forcing PAE in CPU flags\r\n");
    }
    // Another model gets no warning.
    fake::reset();
    // 0x6E8 is model 14, just past the last model handled, and here forcepae changes nothing.
    processor(INTEL, 0x000006E8, REQUIRED_EDX & ~PAE, LM);
    EXPECT_EQ(check("forcepae"), -1);
    EXPECT_EQ(m().screen, std::string(FEATURES) + "pae \r\n");
}

}  // namespace
