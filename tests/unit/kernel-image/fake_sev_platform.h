#pragma once
// A fake AMD SEV-ES/SEV-SNP platform behind the processor seam: the
// hypervisor that answers VMGEXIT (GHCB MSR protocol and GHCB page), the
// reverse map that PVALIDATE, RMPADJUST and page-state changes work on, and
// an SVSM. It refuses, as the real interfaces would, a GHCB request from a
// page it cannot read or that lacks its inputs, a request code it does not
// know, PVALIDATE below VMPL0, an SVSM call without the pending flag; and it
// flags what the real ones would silently get wrong (a page made shared
// while still validated). Guest "physical" addresses are host addresses.
#include <stdint.h>

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake_sev {

struct Termination {
    unsigned set;
    unsigned reason;
    bool through_ghcb;
    uint64_t info;  // sw_exit_info_2 of a GHCB termination
};

struct IoAccess {
    uint16_t port;
    unsigned size;
    bool in;
    uint32_t value;
    bool operator==(const IoAccess&) const = default;
};

struct PageState {
    bool assigned = true;  // private to the guest
    bool validated = true;
};

class Platform {
public:
    // The guest's SEV status MSR (bit 0 SEV, 1 SEV-ES, 2 SEV-SNP).
    uint64_t sev_status = 0x7;
    uint16_t version_min = 1, version_max = 2;
    std::optional<uint64_t> sev_info_response;
    std::optional<uint64_t> cpuid_response;
    uint64_t features = 0x21;  // SEV-SNP, multiple VMPLs
    std::optional<uint64_t> features_response;
    // The guest's VMPL; an SVSM runs below it when it is not 0.
    uint8_t guest_vmpl = 0;
    uint64_t svsm_caa = 0;
    bool svsm_caa_msr = false;  // MSR 0xC001F000 exists
    // Answers the SVSM gives before it carries a call out (busy, incomplete).
    std::deque<uint64_t> svsm_answers;
    bool svsm_leaves_pending = false;
    std::optional<uint64_t> register_response;
    std::optional<uint32_t> psc_error;
    std::optional<uint32_t> pvalidate_rc;
    // sw_exit_info_1 and _2 for the next GHCB-page request, in place of an answer.
    std::optional<std::pair<uint64_t, uint64_t>> next_ghcb_answer;
    // Bits the hypervisor leaves in the upper halves of the registers it returns.
    uint64_t register_junk = 0;
    std::map<uint16_t, std::deque<uint32_t>> io_reads;
    uint64_t tsc = 0x1122334455667788;
    uint32_t tsc_aux = 7;

    // Log.
    std::map<uint64_t, PageState> rmp;  // by frame; a missing frame is private and validated
    std::optional<uint64_t> registered_frame;
    std::vector<uint64_t> msr_requests;
    std::vector<uint64_t> ghcb_exits;
    std::vector<uint64_t> exit_infos;  // sw_exit_info_1 of each GHCB request
    std::vector<uint64_t> string_counts;
    std::vector<IoAccess> io;
    // "psc private 0x...", "psc shared", "pvalidate 0x... validate|rescind",
    // "svsm validate|rescind 0x...", in the order they happened.
    std::vector<std::string> events;
    std::optional<Termination> termination;
    unsigned svsm_calls = 0;

    // Makes this the platform of the fake processor: the SEV MSRs appear.
    void install();
    PageState& page(uint64_t address) { return rmp[address >> 12]; }
    // What the hypervisor does for VMGEXIT.
    void vmgexit(const uint64_t* svsm_registers, uint64_t* svsm_out);
    // PVALIDATE and RMPADJUST.
    std::pair<uint32_t, bool> pvalidate(uint64_t address, bool validate);
    uint32_t rmpadjust(uint64_t address, uint64_t attributes);

private:
    uint64_t msr_protocol(uint64_t request);
    void ghcb_exit(uint64_t address);
    void svsm_call(const uint64_t* in, uint64_t* out);
    [[noreturn]] void terminate(Termination t);
};

// CPUID leaves of a processor that reports SEV with that encryption bit.
void cpu_reports_sev(unsigned cbit = 51, bool svsm_present = false, bool coherent = true);

}  // namespace fake_sev
