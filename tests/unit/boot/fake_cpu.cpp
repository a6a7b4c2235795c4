/*
 * Answers the CPUID and MSR reads of the code under test from tables in one State object that a
 * test fills beforehand. That object lasts for the whole process, so reset() must run between
 * tests.
 */
#include "fake_cpu.h"

#include <gtest/gtest.h>

namespace fake_cpu {

State& state()
{
    static State s;
    return s;
}

void reset()
{
    state() = State{};
}

void set_registers_text(cpu::CpuidResult* r, uint32_t cpu::CpuidResult::*a, uint32_t cpu::CpuidResult::*b,
                        uint32_t cpu::CpuidResult::*c, const char (&text)[13])
{
    uint32_t cpu::CpuidResult::*regs[3] = {a, b, c};
    for (int i = 0; i < 3; i++) {
        uint32_t v = 0;
        // The first character goes into the lowest byte: "abcd" gives 0x64636261. The inner cast
        // to uint8_t keeps a character above 0x7F from spreading its sign bit over the other
        // bytes.
        for (int k = 0; k < 4; k++)
            v |= static_cast<uint32_t>(static_cast<uint8_t>(text[4 * i + k])) << (8 * k);
        r->*regs[i] = v;
    }
}

void set_vendor(const char (&vendor)[13], uint32_t max_basic_leaf)
{
    cpu::CpuidResult& r = state().cpuid[{0, 0}];
    r.eax = max_basic_leaf;
    set_registers_text(&r, &cpu::CpuidResult::ebx, &cpu::CpuidResult::edx, &cpu::CpuidResult::ecx, vendor);
}

}  // namespace fake_cpu

namespace cpu {

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf)
{
    auto& s = fake_cpu::state();
    auto it = s.cpuid.find({leaf, subleaf});
    return it == s.cpuid.end() ? CpuidResult{0, 0, 0, 0} : it->second;
}

uint64_t rdmsr(uint32_t msr)
{
    auto& s = fake_cpu::state();
    // Recorded before the look-up, so a read that fails the test is listed too.
    s.msr_reads.push_back(msr);
    auto it = s.msrs.find(msr);
    if (it == s.msrs.end()) {
        ADD_FAILURE() << "read of the unscripted MSR " << std::hex << msr;
        return 0;
    }
    return it->second;
}

}  // namespace cpu
