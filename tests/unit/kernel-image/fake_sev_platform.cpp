/*
 * Plays the hypervisor, the SVSM and the SEV instructions for a guest under test. The hw functions
 * at the end find the installed Platform through the fake processor's state, and a VMGEXIT is
 * routed by the value in the GHCB MSR: to a request in the GHCB page, an SVSM call or the MSR
 * protocol. Page-state changes, validation and the GHCB checks share the rmp map, where a page is
 * first assigned and then validated. Misuse either stops the run through refuse or is noted and
 * answered with an error.
 */
#include "fake_sev_platform.h"

#include <stdio.h>
#include <string.h>

#include "fake_hw.h"
#include "ghcb_layout.h"
#include "ghcb_msr.h"

namespace fake_sev {

namespace {

std::string hex(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

Platform& platform(const char* instruction)
{
    Platform* p = fake_hw::state().sev;
    // refuse leaves the run, so the reference returned below is to an installed platform.
    if (!p)
        fake_hw::refuse(std::string(instruction) + " outside an SEV guest raises #UD");
    return *p;
}

}  // namespace

void cpu_reports_sev(unsigned cbit, bool svsm_present, bool coherent)
{
    auto& cpuid = fake_hw::state().cpuid;
    cpuid[{0x80000000, 0}] = {0x80000021, 0, 0, 0};
    // For example, cbit 51 with coherent set gives EBX 0x80000033, and svsm_present turns EAX into
    // 0x1000001B.
    cpuid[{0x8000001F, 0}] = {0x1B | (svsm_present ? 1u << 28 : 0), cbit | (coherent ? 1u << 31 : 0), 0, 0};
}

void Platform::install()
{
    auto& s = fake_hw::state();
    s.sev = this;
    // The map decides which MSRs exist, so without the SEV-ES bit any access to the GHCB MSR is
    // refused. The values are copied here: changing sev_status or svsm_caa after install does not
    // change what the guest reads, although the checks in this class use the members.
    s.msrs[MSR_SEV_STATUS] = sev_status;
    if (sev_status & 2)
        s.msrs[MSR_GHCB] = 0;
    if (svsm_caa_msr)
        s.msrs[MSR_SVSM_CAA] = svsm_caa;
}

void Platform::terminate(Termination t)
{
    // Must be stored first, since stop does not return.
    termination = t;
    fake_hw::stop(fake_hw::Stop::terminated);
}

void Platform::vmgexit(const uint64_t* svsm_in, uint64_t* svsm_out)
{
    if (!(sev_status & 2))
        fake_hw::refuse("VMGEXIT outside an SEV-ES guest");
    uint64_t value = fake_hw::state().msrs[MSR_GHCB];
    // A value with no code bits is the address of a GHCB page. Zero is excluded, so it falls
    // through to the MSR protocol instead of being taken as a page at address 0.
    if ((value & GHCB_MSR_CODE_MASK) == 0 && value) {
        if (svsm_in)
            fake_hw::refuse("SVSM registers with a GHCB-page request");
        ghcb_exit(value);
        return;
    }
    if ((value & GHCB_MSR_CODE_MASK) == GHCB_MSR_SVSM_REQ) {
        if (!svsm_in)
            fake_hw::refuse("SVSM call without its registers");
        msr_requests.push_back(value);
        svsm_call(svsm_in, svsm_out);
        // The response replaces the request in the MSR, as it does for the other MSR requests, so
        // the guest has to write the MSR again before its next exit.
        fake_hw::state().msrs[MSR_GHCB] = GHCB_MSR_SVSM_RESP;
        return;
    }
    if (svsm_in)
        fake_hw::refuse("SVSM registers with another MSR request");
    fake_hw::state().msrs[MSR_GHCB] = msr_protocol(value);
}

uint64_t Platform::msr_protocol(uint64_t request)
{
    // Logged before any check, so a refused request appears in the list too.
    msr_requests.push_back(request);
    bool snp = sev_status & 4;
    switch (request & GHCB_MSR_CODE_MASK) {
    case GHCB_MSR_SEV_INFO_REQ:
        // Maximum version in bits 48 and up, minimum from bit 32, encryption bit from bit 24:
        // versions 2 and 1 give 0x0002000133000000 plus the response code. The bit is 51 here
        // whatever cpu_reports_sev was given; sev_info_response replaces the whole answer.
        return sev_info_response.value_or(uint64_t{version_max} << 48 | uint64_t{version_min} << 32 |
                                          51u << 24 | GHCB_MSR_SEV_INFO_RESP);
    case GHCB_MSR_CPUID_REQ: {
        if (cpuid_response)
            return *cpuid_response;
        // Each request returns one register, chosen by bits 30 and 31 (2 is ECX), so a full leaf
        // takes four requests. The protocol carries no subleaf, hence the lookup with 0.
        unsigned reg = (request >> 30) & 3;
        uint32_t function = static_cast<uint32_t>(request >> 32);
        hw::CpuidResult r = fake_hw::state().cpuid[{function, 0}];
        uint32_t values[4] = {r.eax, r.ebx, r.ecx, r.edx};
        return uint64_t{values[reg]} << 32 | uint64_t{reg} << 30 | GHCB_MSR_CPUID_RESP;
    }
    case GHCB_MSR_REG_GPA_REQ:
        if (!snp)
            fake_hw::refuse("GHCB registration outside SEV-SNP");
        // Kept even when register_response overrides the answer. ghcb_exit later compares it with
        // the page's frame: a GHCB at 0x5000 must have registered frame 5.
        registered_frame = request >> 12;
        return register_response.value_or((request & ~GHCB_MSR_CODE_MASK) | GHCB_MSR_REG_GPA_RESP);
    case GHCB_MSR_PSC_REQ: {
        if (!snp)
            fake_hw::refuse("page-state change outside SEV-SNP");
        // The frame number takes 40 bits from bit 12, and the operation the four bits from bit 52.
        uint64_t frame = (request >> 12) & ((uint64_t{1} << 40) - 1);
        uint64_t op = (request >> 52) & 0xF;
        if (op != PSC_OP_PRIVATE && op != PSC_OP_SHARED) {
            fake_hw::note_refusal("page-state change with operation " + hex(op));
            return uint64_t{1} << 32 | GHCB_MSR_PSC_RESP;
        }
        PageState& p = rmp[frame];
        // The guest is expected to rescind validation before sharing a page. This is only noted,
        // and the change still goes through.
        if (op == PSC_OP_SHARED && p.validated)
            fake_hw::note_refusal("page " + hex(frame << 12) + " made shared while still validated");
        p.assigned = op == PSC_OP_PRIVATE;
        // Either change drops validation, so a page made private needs pvalidate or an SVSM call
        // before it counts as validated.
        p.validated = false;
        events.push_back(std::string("psc ") + (op == PSC_OP_PRIVATE ? "private " : "shared ") + hex(frame << 12));
        // The error sits in the upper half. A scripted psc_error alters the answer only; the page
        // state and the event are already recorded.
        return uint64_t{psc_error.value_or(0)} << 32 | GHCB_MSR_PSC_RESP;
    }
    case GHCB_MSR_HV_FT_REQ:
        return features_response.value_or(features << 12 | GHCB_MSR_HV_FT_RESP);
    case GHCB_MSR_TERM_REQ:
        terminate({static_cast<unsigned>((request >> 12) & 0xF), static_cast<unsigned>((request >> 16) & 0xFF),
                   false, 0});
    default:
        fake_hw::refuse("unknown GHCB MSR request " + hex(request));
    }
}

void Platform::ghcb_exit(uint64_t address)
{
    auto* page = reinterpret_cast<ghcb*>(address);
    // Under SEV-SNP the page must be the registered one and must be shared, so the guest has to
    // finish both MSR requests before its first exit through the page.
    if (sev_status & 4) {
        if (!registered_frame || *registered_frame != address >> 12)
            fake_hw::refuse("GHCB request from an unregistered page " + hex(address));
        if (rmp[address >> 12].assigned)
            fake_hw::refuse("GHCB request from a private page: the hypervisor reads ciphertext");
    }
    if (page->usage != 0)
        fake_hw::refuse("GHCB usage " + hex(page->usage));
    if (page->protocol_version > version_max)
        fake_hw::refuse("GHCB protocol version " + hex(page->protocol_version));
    // Clears the valid bits so that no register passes for an answer, and reports the error in the
    // exit information while the run goes on.
    auto fail = [&](const std::string& why) {
        fake_hw::note_refusal(why);
        memset(page->valid_bitmap, 0, sizeof page->valid_bitmap);
        page->sw_exit_info_1 = 2;
        page->sw_exit_info_2 = 1;  // missing or malformed input
    };
    if (!ghcb_is_valid(page, GHCB_VALID_SW_EXIT_CODE) || !ghcb_is_valid(page, GHCB_VALID_SW_EXIT_INFO_1) ||
        !ghcb_is_valid(page, GHCB_VALID_SW_EXIT_INFO_2))
        return fail("GHCB request without valid exit code and information");
    // Taken before the answer overwrites these fields. Requests rejected above do not reach the
    // ghcb_exits log, but codes that turn out to be unhandled do.
    uint64_t code = page->sw_exit_code, info1 = page->sw_exit_info_1, info2 = page->sw_exit_info_2;
    ghcb_exits.push_back(code);
    exit_infos.push_back(info1);
    if (code == SVM_VMGEXIT_TERMINATE)
        terminate({static_cast<unsigned>(info1 & 0xF), static_cast<unsigned>((info1 >> 4) & 0xFF), true, info2});
    // A scripted answer serves one exit and the request itself is not carried out. Termination is
    // handled earlier, so it cannot be overridden this way.
    if (next_ghcb_answer) {
        memset(page->valid_bitmap, 0, sizeof page->valid_bitmap);
        page->sw_exit_info_1 = next_ghcb_answer->first;
        page->sw_exit_info_2 = next_ghcb_answer->second;
        next_ghcb_answer.reset();
        return;
    }
    // The guest's valid bits are saved because the same bitmap then marks the answer: after
    // clearing it, only fields set through answer count as returned.
    uint8_t valid[16];
    memcpy(valid, page->valid_bitmap, sizeof valid);
    auto input = [&](unsigned bit) { return (valid[bit / 8] >> (bit % 8)) & 1; };
    memset(page->valid_bitmap, 0, sizeof page->valid_bitmap);
    // ORs register_junk into each returned register, so the guest must keep only the bits that the
    // request defines.
    auto answer = [&](uint64_t* field, unsigned bit, uint64_t v) {
        *field = v | register_junk;
        ghcb_mark_valid(page, bit);
    };

    switch (code) {
    case SVM_EXIT_CPUID: {
        // XCR0 has to be marked valid, but its value does not affect the result.
        if (!input(GHCB_VALID_RAX) || !input(GHCB_VALID_RCX) || !input(GHCB_VALID_XCR0))
            return fail("CPUID request without rax, rcx and xcr0");
        hw::CpuidResult r = fake_hw::state().cpuid[{static_cast<uint32_t>(page->rax), static_cast<uint32_t>(page->rcx)}];
        answer(&page->rax, GHCB_VALID_RAX, r.eax);
        answer(&page->rbx, GHCB_VALID_RBX, r.ebx);
        answer(&page->rcx, GHCB_VALID_RCX, r.ecx);
        answer(&page->rdx, GHCB_VALID_RDX, r.edx);
        break;
    }
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP:
        answer(&page->rax, GHCB_VALID_RAX, static_cast<uint32_t>(tsc));
        answer(&page->rdx, GHCB_VALID_RDX, tsc >> 32);
        if (code == SVM_EXIT_RDTSCP)
            answer(&page->rcx, GHCB_VALID_RCX, tsc_aux);
        break;
    case SVM_EXIT_IOIO: {
        bool in = info1 & 1, string = info1 & 4;
        // Each size field has one bit set, and that bit's value is the size in bytes. For example,
        // 0x03F80211 is a one-byte, non-string IN from port 0x3F8 with address field 4.
        unsigned size_bits = (info1 >> 4) & 7, addr_bits = (info1 >> 7) & 7;
        if ((size_bits != 1 && size_bits != 2 && size_bits != 4) || (addr_bits != 1 && addr_bits != 2 && addr_bits != 4))
            return fail("IOIO exit information " + hex(info1) + " names no single size");
        unsigned size = size_bits;
        uint16_t port = static_cast<uint16_t>(info1 >> 16);
        uint64_t mask = size == 4 ? 0xFFFFFFFF : size == 2 ? 0xFFFF : 0xFF;
        auto read_port = [&]() {
            auto& q = io_reads[port];
            // A port with nothing scripted reads all ones cut to the access size: 0xFF for a byte,
            // 0xFFFF for a word.
            uint32_t v = q.empty() ? 0xFFFFFFFF : q.front();
            if (!q.empty())
                q.pop_front();
            return static_cast<uint32_t>(v & mask);
        };
        if (!string) {
            if (in) {
                uint32_t v = read_port();
                io.push_back({port, size, true, v});
                answer(&page->rax, GHCB_VALID_RAX, v);
            } else {
                if (!input(GHCB_VALID_RAX))
                    return fail("OUT without rax");
                io.push_back({port, size, false, static_cast<uint32_t>(page->rax & mask)});
            }
            break;
        }
        uint64_t buffer = reinterpret_cast<uint64_t>(page->shared_buffer);
        if (!input(GHCB_VALID_SW_SCRATCH) || page->sw_scratch < buffer ||
            page->sw_scratch >= buffer + GHCB_SHARED_BUFFER_BYTES)
            return fail("string I/O without a scratch area in the shared buffer");
        // Counts from the scratch address, not from the start of the buffer. With 8 bytes left,
        // four 2-byte elements fit and a fifth fails.
        uint64_t room = buffer + GHCB_SHARED_BUFFER_BYTES - page->sw_scratch;
        if (info2 * size > room)
            return fail("string I/O of " + hex(info2) + " elements overruns the shared buffer");
        // The elements below are logged one by one like single accesses; this list alone shows how
        // many belonged to one request.
        string_counts.push_back(info2);
        auto* data = reinterpret_cast<uint8_t*>(page->sw_scratch);
        for (uint64_t i = 0; i < info2; i++) {
            uint32_t v = 0;
            if (in) {
                v = read_port();
                memcpy(data + i * size, &v, size);
            } else {
                memcpy(&v, data + i * size, size);
            }
            io.push_back({port, size, in, v});
        }
        break;
    }
    default:
        return fail("exit code " + hex(code) + " not handled");
    }
    // Zero in both fields reports success. Failures have returned before this point.
    page->sw_exit_info_1 = 0;
    page->sw_exit_info_2 = 0;
}

void Platform::svsm_call(const uint64_t* in, uint64_t* out)
{
    svsm_calls++;
    if (guest_vmpl == 0 || !svsm_caa)
        fake_hw::refuse("SVSM call without an SVSM");
    auto* area = reinterpret_cast<uint8_t*>(svsm_caa);
    if (area[0] != 1)
        fake_hw::refuse("SVSM call without the call-pending flag");
    // The order is rax, rcx, rdx, r8, r9. Everything but rax goes back unchanged.
    for (int i = 0; i < 5; i++)
        out[i] = in[i];
    // Completing a call clears the pending flag, which tells the guest that the call was taken.
    // With svsm_leaves_pending the flag stays set despite the result.
    auto finish = [&](uint64_t rax) {
        out[0] = rax;
        if (!svsm_leaves_pending)
            area[0] = 0;
    };
    // Scripted results come first and skip the request, so no page state changes.
    if (!svsm_answers.empty()) {
        uint64_t rax = svsm_answers.front();
        svsm_answers.pop_front();
        return finish(rax);
    }
    if (in[0] != 1)
        return finish(0x80000002);  // unsupported call
    uint64_t request = in[1];
    // The 16 bytes are the 8-byte header and one entry, the smallest request.
    if (request < svsm_caa || request + 16 > svsm_caa + 4096)
        fake_hw::refuse("SVSM PVALIDATE request outside the calling area");
    auto* header = reinterpret_cast<uint16_t*>(request);
    auto* entries = reinterpret_cast<uint64_t*>(request + 8);
    // header[0] is the number of entries, and they must end within the calling area. A request at
    // offset 16 can hold (4096 - 16 - 8) / 8 = 509.
    if (header[0] == 0 || header[0] > (svsm_caa + 4096 - request - 8) / 8)
        return finish(0x80000005);  // invalid parameter
    // Begins at the next index in header[1], which advances after each completed entry. If entry 3
    // fails, the index stays at 3 and a repeated call resumes there.
    for (unsigned i = header[1]; i < header[0]; i++) {
        uint64_t e = entries[i];
        // The low two bits must be zero and bit 2 selects validate or rescind: 0x5004 validates
        // the page at 0x5000.
        if (e & 3)
            return finish(0x80000005);
        bool validate = e & 4;
        PageState& p = rmp[e >> 12];
        if (!p.assigned)
            return finish(0x80001001);  // not a private page
        p.validated = validate;
        events.push_back(std::string("svsm ") + (validate ? "validate " : "rescind ") + hex(e & ~uint64_t{0xFFF}));
        header[1] = static_cast<uint16_t>(i + 1);
    }
    finish(0);
}

std::pair<uint32_t, bool> Platform::pvalidate(uint64_t address, bool validate)
{
    if (guest_vmpl != 0)
        fake_hw::refuse("PVALIDATE below VMPL0 raises #GP");
    // A scripted return code answers without touching the page or logging an event.
    if (pvalidate_rc)
        return {*pvalidate_rc, false};
    PageState& p = page(address);
    if (!p.assigned) {
        fake_hw::note_refusal("PVALIDATE of a shared page " + hex(address));
        return {1, false};
    }
    events.push_back(std::string("pvalidate ") + hex(address & ~uint64_t{0xFFF}) + (validate ? " validate" : " rescind"));
    // Repeating the current state succeeds but reports no change, so the guest can detect a double
    // validation. The event is logged in both cases.
    if (p.validated == validate)
        return {0, true};
    p.validated = validate;
    return {0, false};
}

uint32_t Platform::rmpadjust(uint64_t address, uint64_t attributes)
{
    (void)address;
    (void)attributes;
    // Only the privilege level decides; the adjustment itself is not recorded.
    return guest_vmpl == 0 ? 0 : 2;  // below VMPL0: no permission
}

}  // namespace fake_sev

namespace hw {

void vmgexit()
{
    fake_sev::platform("VMGEXIT").vmgexit(nullptr, nullptr);
}

void vmgexit_svsm(SvsmRegisters* r)
{
    // vmgexit fills out only for an SVSM request and refuses these registers with anything else,
    // so out is complete whenever the call returns.
    uint64_t in[5] = {r->rax, r->rcx, r->rdx, r->r8, r->r9}, out[5];
    fake_sev::platform("VMGEXIT").vmgexit(in, out);
    *r = {out[0], out[1], out[2], out[3], out[4]};
}

PvalidateResult pvalidate(uint64_t address, bool validate)
{
    auto [rc, no_change] = fake_sev::platform("PVALIDATE").pvalidate(address, validate);
    return {rc, no_change};
}

uint32_t rmpadjust(uint64_t address, uint64_t attributes)
{
    return fake_sev::platform("RMPADJUST").rmpadjust(address, attributes);
}

}  // namespace hw
