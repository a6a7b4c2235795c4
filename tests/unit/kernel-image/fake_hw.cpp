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

uint64_t read_cr2()
{
    return fake_hw::state().cr2;
}

uint64_t read_cr3()
{
    return fake_hw::state().cr3;
}

void write_cr3(uint64_t value)
{
    fake_hw::state().cr3 = value;
    fake_hw::state().cr3_writes.push_back(value);
}

uint64_t read_cr4()
{
    return fake_hw::state().cr4;
}

void write_cr4(uint64_t value)
{
    fake_hw::state().cr4 = value;
    fake_hw::state().cr4_writes.push_back(value);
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

void outw(uint16_t port, uint16_t value)
{
    fake_hw::state().port_word_writes.push_back({port, value});
}

void pause()
{
    fake_hw::state().pauses++;
}

void interrupts_disable()
{
    fake_hw::state().interrupts_disabled = true;
}

void load_idt(const DescriptorTable& table)
{
    fake_hw::state().idt_loads.push_back(table);
}

void load_gdt(const DescriptorTable& table)
{
    fake_hw::state().gdt = table;
    fake_hw::state().gdt_loads.push_back(table);
}

DescriptorTable store_gdt()
{
    return fake_hw::state().gdt;
}

void cache_flush_page(uint64_t address)
{
    fake_hw::state().cache_flushes.push_back(address);
}

uint8_t* low_memory(uint64_t address)
{
    auto& memory = fake_hw::state().low_memory;
    if (address >= memory.size())
        abort();
    return memory.data() + address;
}

void paging_toggle_call(uint64_t code, uint64_t top_table)
{
    auto& s = fake_hw::state();
    s.toggle_calls.push_back({code, top_table, s.cr4, s.interrupts_disabled, s.gdt});
    s.cr4 ^= 1u << 12;
    s.cr3 = top_table;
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
