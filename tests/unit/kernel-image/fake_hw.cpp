/*
 * Plays the processor on one global State: reads return scripted fields, while writes update them
 * and are logged for the test. Operations that would fault or not return leave through longjmp to
 * the landing that FAKE_HW_RUN arms, after storing the reason in stop. With no landing armed they
 * abort the program. The state outlives a run so the test can inspect it, and reset starts it
 * afresh.
 */
#include "fake_hw.h"

#include <stdio.h>
#include <stdlib.h>

namespace fake_hw {

State& state()
{
    static State s;
    return s;
}

void reset()
{
    // This also drops the landing and the SEV and TDX pointers, so it belongs between runs and
    // must precede installing a platform.
    state() = State{};
}

void stop(Stop how)
{
    auto& s = state();
    // Stored before the jump because FAKE_HW_RUN returns this field once setjmp has come back with
    // 1.
    s.stop = how;
    if (!s.landing)
        abort();
    longjmp(*s.landing, 1);
}

void note_refusal(const std::string& why)
{
    state().refusals.push_back(why);
}

void refuse(const std::string& why)
{
    note_refusal(why);
    stop(Stop::refused);
}

}  // namespace fake_hw

namespace hw {

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf)
{
    auto& s = fake_hw::state();
    s.cpuid_calls.push_back({leaf, subleaf});
    // The match is on leaf and subleaf together, and a pair the test did not script reads as all
    // zeros.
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
    auto& s = fake_hw::state();
    s.cr3 = value;
    s.cr3_writes.push_back(value);
    // Called last, so the hook already sees the new CR3 in the state and in the log.
    if (s.on_cr3_write)
        s.on_cr3_write(value);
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

uint64_t xgetbv(uint32_t index)
{
    auto& s = fake_hw::state();
    // Bit 18 of CR4 is OSXSAVE; the guest must have set it before it reads XCR0.
    if (index != 0 || !(s.cr4 & (1u << 18)))
        fake_hw::refuse("XGETBV without CR4.OSXSAVE or of another register raises #UD/#GP");
    return s.xcr0;
}

uint64_t rdmsr(uint32_t msr)
{
    auto& s = fake_hw::state();
    auto it = s.msrs.find(msr);
    // refuse does not return, so the end iterator is not dereferenced below.
    if (it == s.msrs.end()) {
        char why[64];
        snprintf(why, sizeof why, "RDMSR 0x%x raises #GP", msr);
        fake_hw::refuse(why);
    }
    return it->second;
}

void wrmsr(uint32_t msr, uint64_t value)
{
    auto& s = fake_hw::state();
    auto it = s.msrs.find(msr);
    if (it == s.msrs.end()) {
        char why[64];
        snprintf(why, sizeof why, "WRMSR 0x%x raises #GP", msr);
        fake_hw::refuse(why);
    }
    it->second = value;
    s.msr_writes.push_back({msr, value});
}

uint64_t interrupts_save_disable()
{
    auto& s = fake_hw::state();
    // Bit 9 is the interrupt flag and bit 1 is set in any RFLAGS value, so the result is 0x202
    // with interrupts on and 0x2 with them off.
    uint64_t flags = 0x2 | (s.interrupts_enabled ? 1u << 9 : 0);
    s.interrupts_enabled = false;
    // Counts every call, including one made with interrupts already off, and is not lowered by a
    // restore.
    s.interrupts_disabled_spans++;
    return flags;
}

void interrupts_restore(uint64_t flags)
{
    // Only ever turns interrupts on. In nested use the inner save returned 0x2, so its restore
    // changes nothing, and the outer one with 0x202 enables them again.
    if (flags & (1u << 9))
        fake_hw::state().interrupts_enabled = true;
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
    // A scripted failure is consumed as well, but leaves *value untouched.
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
    fake_hw::state().port_writes16.push_back({port, value});
}

void pause()
{
    fake_hw::state().pauses++;
}

void interrupts_disable()
{
    fake_hw::state().interrupts_enabled = false;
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
    // Addresses at or beyond the end of the buffer, 1 MiB by default, abort instead of being
    // recorded as a refusal.
    if (address >= memory.size())
        abort();
    return memory.data() + address;
}

void paging_toggle_call(uint64_t code, uint64_t top_table)
{
    auto& s = fake_hw::state();
    // Recorded before the changes below, so the entry shows the state the caller left. CR3 is then
    // set directly: neither cr3_writes nor on_cr3_write sees this load.
    s.toggle_calls.push_back({code, top_table, s.cr4, !s.interrupts_enabled, s.gdt});
    s.cr4 ^= 1u << 12;
    s.cr3 = top_table;
}

void halt_forever()
{
    fake_hw::stop(fake_hw::Stop::halted);
}

void halt_forever_stackless()
{
    fake_hw::stop(fake_hw::Stop::halted_stackless);
}

void kernel_jump(uint64_t entry, void* boot_params)
{
    auto& s = fake_hw::state();
    // Entry and boot_params are kept in the state because the jump discards the caller's frames;
    // the test reads them after the run.
    s.stop = fake_hw::Stop::kernel_entered;
    s.entry = entry;
    s.boot_params = boot_params;
    if (!s.landing)
        abort();
    longjmp(*s.landing, 1);
}

}  // namespace hw
