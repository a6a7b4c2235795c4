#include "fake_hw.h"

#include <stdlib.h>

namespace fake_hw {

State& state()
{
    static State s;
    return s;
}

void reset()
{
    state() = State{};
}

}  // namespace fake_hw

namespace hw {

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf)
{
    auto& s = fake_hw::state();
    s.cpuid_calls.push_back({leaf, subleaf});
    auto it = s.cpuid.find({leaf, subleaf});
    return it == s.cpuid.end() ? CpuidResult{0, 0, 0, 0} : it->second;
}

uint64_t read_cr0()
{
    return fake_hw::state().cr0;
}

void write_cr0(uint64_t value)
{
    fake_hw::state().cr0 = value;
    fake_hw::state().cr0_writes.push_back(value);
}

void fpu_probe(uint16_t* status_word, uint16_t* control_word)
{
    *status_word = fake_hw::state().fpu_status;
    *control_word = fake_hw::state().fpu_control;
}

bool rdrand64(uint64_t* value)
{
    auto& s = fake_hw::state();
    s.rdrand_calls++;
    if (s.rdrand.empty())
        return false;
    auto [ok, v] = s.rdrand.front();
    s.rdrand.pop_front();
    if (ok)
        *value = v;
    return ok;
}

uint64_t rdtsc()
{
    fake_hw::state().rdtsc_calls++;
    return fake_hw::state().tsc;
}

uint8_t inb(uint16_t port)
{
    auto& s = fake_hw::state();
    s.port_read_count++;
    auto& q = s.port_reads[port];
    if (q.empty())
        return 0xFF;
    uint8_t v = q.front();
    q.pop_front();
    return v;
}

void outb(uint16_t port, uint8_t value)
{
    fake_hw::state().port_writes.push_back({port, value});
}

void halt_forever()
{
    auto& s = fake_hw::state();
    s.stop = fake_hw::Stop::halted;
    if (!s.landing)
        abort();
    longjmp(*s.landing, 1);
}

void kernel_jump(uint64_t entry, void* boot_params)
{
    auto& s = fake_hw::state();
    s.stop = fake_hw::Stop::kernel_entered;
    s.entry = entry;
    s.boot_params = boot_params;
    if (!s.landing)
        abort();
    longjmp(*s.landing, 1);
}

}  // namespace hw
