#pragma once
// Fake processor for host tests of the kernel image (stands in for hw_x86.cpp):
// scripted CPUID, control registers and MSRs, a recorded FPU probe, recorded
// port I/O, descriptor-table loads and paging-toggle calls, a first MiB of
// physical memory in a buffer, and halt and the kernel jump leaving through
// longjmp to the test that armed them. The SEV instructions go to a fake
// hypervisor (fake_sev_platform.h), TDCALL to a fake TDX module
// (fake_tdx_module.h). Whatever the real processor would refuse (an MSR that
// does not exist, an instruction outside its guest kind) is a refusal:
// recorded, and the run stops there.
#include <setjmp.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hw.h"

namespace fake_sev {
class Platform;
}
namespace fake_tdx {
class Module;
}

namespace fake_hw {

// terminated: the guest asked the hypervisor to end it; refused: the fake
// refused an instruction; halted_stackless: the encryption-bit check halted.
enum class Stop { none, halted, kernel_entered, terminated, refused, halted_stackless };

// A paging-toggle call and the processor state it found.
struct ToggleCall {
    uint64_t code;
    uint64_t top_table;
    uint64_t cr4;
    bool interrupts_disabled;
    hw::DescriptorTable gdt;
};

struct State {
    std::map<std::pair<uint32_t, uint32_t>, hw::CpuidResult> cpuid;
    std::vector<std::pair<uint32_t, uint32_t>> cpuid_calls;
    uint64_t cr0 = 0x80000011;
    std::vector<uint64_t> cr0_writes;
    uint64_t cr2 = 0;
    uint64_t cr3 = 0x1000;
    std::vector<uint64_t> cr3_writes;
    // Runs after each CR3 write (a test's stand-in for what the new tables map).
    std::function<void(uint64_t)> on_cr3_write;
    uint64_t cr4 = 0;
    std::vector<uint64_t> cr4_writes;
    uint64_t xcr0 = 1;
    // The MSRs the processor has; any other one raises #GP.
    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    bool interrupts_enabled = true;
    // Set while interrupts are disabled through interrupts_save_disable.
    unsigned interrupts_disabled_spans = 0;
    std::vector<std::string> refusals;
    fake_sev::Platform* sev = nullptr;
    fake_tdx::Module* tdx = nullptr;
    uint16_t fpu_status = 0;
    uint16_t fpu_control = 0x037F;
    // RDRAND answers in order (false: no value ready); when used up, none is ready.
    std::deque<std::pair<bool, uint64_t>> rdrand;
    unsigned rdrand_calls = 0;
    uint64_t tsc = 0;
    unsigned rdtsc_calls = 0;
    // Bytes each port reads in order; when used up, the port reads 0xFF.
    std::map<uint16_t, std::deque<uint8_t>> port_reads;
    std::vector<std::pair<uint16_t, uint8_t>> port_writes;
    std::vector<std::pair<uint16_t, uint16_t>> port_writes16;
    unsigned port_read_count = 0;
    unsigned pauses = 0;
    std::vector<hw::DescriptorTable> idt_loads;
    std::vector<hw::DescriptorTable> gdt_loads;
    hw::DescriptorTable gdt{0x37, 0x7F000};
    std::vector<uint64_t> cache_flushes;
    // Physical bytes 0 to 1 MiB (BIOS areas, the low trampoline).
    std::vector<uint8_t> low_memory = std::vector<uint8_t>(0x100000);
    // Each paging-toggle call. The fake toggles CR4.LA57 and loads CR3 as the
    // real copy does.
    std::vector<ToggleCall> toggle_calls;
    Stop stop = Stop::none;
    uint64_t entry = 0;
    void* boot_params = nullptr;
    jmp_buf* landing = nullptr;
};

State& state();
void reset();
// Records a refusal and stops the run (Stop::refused).
[[noreturn]] void refuse(const std::string& why);
// Records a refusal where the real interface answers with an error instead.
void note_refusal(const std::string& why);
// Leaves the running body with that stop.
[[noreturn]] void stop(Stop how);

}  // namespace fake_hw

// Runs body until it halts or enters the kernel (or returns); tells which.
#define FAKE_HW_RUN(body)                                            \
    ([&]() {                                                         \
        jmp_buf fake_hw_landing_;                                    \
        ::fake_hw::state().landing = &fake_hw_landing_;              \
        ::fake_hw::state().stop = ::fake_hw::Stop::none;             \
        if (setjmp(fake_hw_landing_) == 0) {                         \
            body;                                                    \
        }                                                            \
        ::fake_hw::state().landing = nullptr;                        \
        return ::fake_hw::state().stop;                              \
    }())
