#pragma once
// Scripted processor for the stub's host tests (stands in for boot/cpu-x86.cpp): CPUID
// answers by leaf and sub-leaf (zeros for any other), MSR values by number; reading an
// MSR that was not scripted fails the test, as it would fault on real hardware.

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boot/cpu.h"

namespace fake_cpu {

struct State {
    std::map<std::pair<uint32_t, uint32_t>, cpu::CpuidResult> cpuid;
    std::map<uint32_t, uint64_t> msrs;
    std::vector<uint32_t> msr_reads;
};

State& state();
// A plain machine: no leaf answers.
void reset();

// Helpers for the usual leaves: the vendor text of leaf 0 (EBX, EDX, ECX) with the highest
// basic leaf, a 12-byte text in three registers in the order given.
void set_vendor(const char (&vendor)[13], uint32_t max_basic_leaf);
void set_registers_text(cpu::CpuidResult* r, uint32_t cpu::CpuidResult::*a, uint32_t cpu::CpuidResult::*b,
                        uint32_t cpu::CpuidResult::*c, const char (&text)[13]);

}  // namespace fake_cpu
