/*
 * A test makes a Module the current one with install(), and the two extern "C" entry points then
 * hand it every TDCALL. call() works on a copy of the registers and dispatches by leaf: page
 * acceptance is checked against the pending and accepted ranges, and a TDVMCALL is answered as
 * port I/O from the scripted queues. A TDCALL made while no module is installed is refused as #UD.
 */
#include "fake_tdx_module.h"

#include <string.h>

#include "fake_hw.h"
#include "tdx.h"

namespace fake_tdx {

namespace {
// Slots of tdx_module_args.
enum { RCX, RDX, R8, R9, R10, R11, R12, R13, R14, R15, RBX, RDI, RSI, SLOTS };
// Bit of each slot's register in the TDVMCALL bitmap (the processor's register numbers).
constexpr unsigned REGISTER_NUMBER[SLOTS] = {1, 2, 8, 9, 10, 11, 12, 13, 14, 15, 3, 7, 6};
}  // namespace

void cpu_reports_tdx()
{
    // "IntelTDX    " in EBX, EDX, ECX.
    fake_hw::state().cpuid[{0x21, 0}] = {0, 0x65746E49, 0x20202020, 0x5844546C};
}

void Module::install()
{
    fake_hw::state().tdx = this;
}

// The low three bits give the level and bits 12 to 51 the start, so level 1 means 4096 << 9, or 2
// MiB, aligned to 2 MiB.
uint64_t Module::accept(uint64_t rcx)
{
    accept_calls.push_back(rcx);
    unsigned level = rcx & 7;
    uint64_t start = rcx & 0x000FFFFFFFFFF000;
    if (level > 2 || (rcx & 0xFF8))
        return TDX_OPERAND_INVALID;
    uint64_t bytes = uint64_t{4096} << (9 * level);
    if (start & (bytes - 1))
        return TDX_OPERAND_INVALID;
    uint64_t end = start + bytes;
    // Ranges are half-open, so neighbours do not collide. This comes before the pending search
    // because accepted memory stays listed in pending.
    for (auto [s, e] : accepted)
        if (start < e && s < end)
            return TDX_PAGE_ALREADY_ACCEPTED;
    for (const Region& r : pending) {
        if (start >= r.start && end <= r.end) {
            if (level > r.largest_level)
                return TDX_PAGE_SIZE_MISMATCH;
            accepted.push_back({start, end});
            return 0;
        }
    }
    return TDX_EPT_WALK_FAILED;
}

// The return value is the module's status; a refusal by the hypervisor still returns 0 and shows
// up in R10 only.
uint64_t Module::vmcall(uint64_t* regs)
{
    vmcalls++;
    if (vmcall_status)
        return *vmcall_status;
    uint64_t bitmap = regs[RCX];
    // RAX, RCX, RSP and RBP cannot be handed to the hypervisor.
    if (bitmap & 0x33)
        return TDX_OPERAND_INVALID;
    uint64_t seen[SLOTS];
    // An unexposed register reads as 0, so leaving R11 or R12 out of the bitmap makes the request
    // invalid.
    for (int i = 0; i < SLOTS; i++)
        seen[i] = bitmap & (uint64_t{1} << REGISTER_NUMBER[i]) ? regs[i] : 0;
    auto status = [&](uint64_t v) {
        if (bitmap & (1u << 10))
            regs[R10] = v;
    };
    if (seen[R10] != 0 || seen[R11] != TDVMCALL_INSTRUCTION_IO) {
        status(TDVMCALL_INVALID_OPERAND);
        return 0;
    }
    uint64_t size = seen[R12], direction = seen[R13], port = seen[R14];
    if ((size != 1 && size != 2 && size != 4) || direction > 1 || port > 0xFFFF ||
        refused_ports.count(static_cast<uint16_t>(port))) {
        status(TDVMCALL_INVALID_OPERAND);
        return 0;
    }
    uint64_t mask = size == 4 ? 0xFFFFFFFF : size == 2 ? 0xFFFF : 0xFF;
    if (direction == 0) {
        auto& q = io_reads[static_cast<uint16_t>(port)];
        // A port with nothing queued reads as all ones in the access width, such as 0xFFFF for two
        // bytes.
        uint64_t v = q.empty() ? mask : q.front();
        if (!q.empty())
            q.pop_front();
        io.push_back({size, 0, port, v});
        if (bitmap & (1u << 11))
            regs[R11] = v;
    } else {
        io.push_back({size, 1, port, seen[R15] & mask});
    }
    status(0);
    return 0;
}

uint64_t Module::call(uint64_t leaf, uint64_t* regs, bool store_back)
{
    uint64_t copy[SLOTS];
    memcpy(copy, regs, sizeof copy);
    uint64_t result;
    if (leaf == TDG_MEM_PAGE_ACCEPT)
        result = accept(copy[RCX]);
    else if (leaf == TDG_VP_VMCALL)
        result = vmcall(copy);
    else
        result = TDX_OPERAND_INVALID;
    if (store_back)
        memcpy(regs, copy, sizeof copy);
    return result;
}

}  // namespace fake_tdx

namespace {
fake_tdx::Module& module()
{
    fake_tdx::Module* m = fake_hw::state().tdx;
    if (!m)
        fake_hw::refuse("TDCALL outside a TDX guest raises #UD");
    return *m;
}
}  // namespace

extern "C" uint64_t tdx_tdcall(uint64_t leaf, tdx_module_args* args)
{
    // The cast relies on the fields following the slot order above; this checks the size alone.
    static_assert(sizeof(tdx_module_args) == 13 * 8);
    return module().call(leaf, reinterpret_cast<uint64_t*>(args), false);
}

extern "C" uint64_t tdx_tdcall_saved(uint64_t leaf, tdx_module_args* args)
{
    return module().call(leaf, reinterpret_cast<uint64_t*>(args), true);
}
