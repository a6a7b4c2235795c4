#pragma once
// A fake TDX module and the hypervisor behind TDVMCALL, behind the TDCALL
// seam (tdx_tdcall, tdx_tdcall_saved). It answers as the real ones do: a leaf
// it does not know, a misaligned or oversized page acceptance, a page
// accepted twice or larger than the hypervisor mapped it, a register bitmap
// that exposes what it may not, each with the module's error status; and the
// hypervisor sees only the registers the bitmap exposes.
#include <stdint.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace fake_tdx {

inline constexpr uint64_t TDX_OPERAND_INVALID = 0xC000010000000000;
inline constexpr uint64_t TDX_PAGE_ALREADY_ACCEPTED = 0x00000B0A00000000;
inline constexpr uint64_t TDX_PAGE_SIZE_MISMATCH = 0xC0000B0B00000000;
inline constexpr uint64_t TDX_EPT_WALK_FAILED = 0xC0000B0000000000;
inline constexpr uint64_t TDVMCALL_INVALID_OPERAND = 0x8000000000000000;

struct IoCall {
    uint64_t size, direction, port, value;
    bool operator==(const IoCall&) const = default;
};

class Module {
public:
    // Memory the guest has not accepted yet, with the largest piece the
    // hypervisor maps it in there (0 4 KiB, 1 2 MiB, 2 1 GiB).
    struct Region {
        uint64_t start, end;
        unsigned largest_level;
    };
    std::vector<Region> pending;
    std::vector<std::pair<uint64_t, uint64_t>> accepted;
    std::vector<uint64_t> accept_calls;  // rcx of each acceptance
    // A status for TDG.VP.VMCALL itself (the module failing).
    std::optional<uint64_t> vmcall_status;
    std::map<uint16_t, std::deque<uint8_t>> io_reads;
    std::set<uint16_t> refused_ports;
    std::vector<IoCall> io;
    unsigned vmcalls = 0;

    void install();
    uint64_t call(uint64_t leaf, uint64_t* regs, bool store_back);

private:
    uint64_t accept(uint64_t rcx);
    uint64_t vmcall(uint64_t* regs);
};

// CPUID leaf 0x21 with the TDX guest signature.
void cpu_reports_tdx();

}  // namespace fake_tdx
