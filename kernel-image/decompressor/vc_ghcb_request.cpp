// Requests through the GHCB page, and CPUID through them.
#include "ghcb_page.h"
#include "hw.h"
#include "vc_handler.h"

namespace {

constexpr uint64_t CR4_OSXSAVE = 1u << 18;
constexpr uint32_t RESULT_HV_EVENT = 1;
constexpr uint64_t EVENT_VALID = 0x80000000;
constexpr uint64_t EVENT_ERROR_CODE_VALID = 1u << 11;
constexpr uint64_t EVENT_TYPE_EXCEPTION = 3;
constexpr uint64_t VECTOR_UD = 6;
constexpr uint64_t VECTOR_GP = 13;

}  // namespace

// Sends the registers the caller has stored and marked valid in the page, then sorts the
// hypervisor's answer into one of three results. The context is written only for
// GHCB_REQUEST_EXCEPTION.
int ghcb_request(ghcb* page, vc_context* context, uint64_t exit_code, uint64_t exit_info_1, uint64_t exit_info_2)
{
    page->usage = 0;
    page->protocol_version = ghcb_version;
    ghcb_vmgexit(page, exit_code, exit_info_1, exit_info_2);

    uint32_t result = static_cast<uint32_t>(page->sw_exit_info_1);
    if (result == 0)
        return GHCB_REQUEST_DONE;
    if (result != RESULT_HV_EVENT)
        return GHCB_REQUEST_HV_ERROR;
    // The event packs the vector in bits 0-7, the type in bits 8-10 and an error code in the upper
    // half. 0x80000B0D gives vector 13, type 3 and, as bit 11 is set, error code 0.
    uint64_t event = page->sw_exit_info_2;
    uint64_t vector = event & 0xFF;
    if (event < EVENT_VALID || (vector != VECTOR_GP && vector != VECTOR_UD) || ((event >> 8) & 7) != EVENT_TYPE_EXCEPTION)
        return GHCB_REQUEST_HV_ERROR;
    context->fault_vector = vector;
    if (event & EVENT_ERROR_CODE_VALID)
        context->fault_error_code = event >> 32;
    return GHCB_REQUEST_EXCEPTION;
}

// Has no way to return a failure, so a refused request or a missing output register ends the
// guest.
void ghcb_cpuid(void* context, cpuid_leaf* leaf)
{
    auto* c = static_cast<ghcb_cpuid_context*>(context);
    ghcb* page = c->page;
    page->rax = leaf->function;
    page->rcx = leaf->index;
    // XGETBV faults while CR4.OSXSAVE is clear, so the reset value of XCR0, 1, is sent then.
    page->xcr0 = hw::read_cr4() & CR4_OSXSAVE ? hw::xgetbv(0) : 1;
    ghcb_mark_valid(page, GHCB_VALID_RAX);
    ghcb_mark_valid(page, GHCB_VALID_RCX);
    ghcb_mark_valid(page, GHCB_VALID_XCR0);
    if (ghcb_request(page, c->context, SVM_EXIT_CPUID, 0, 0) != GHCB_REQUEST_DONE ||
        !ghcb_is_valid(page, GHCB_VALID_RAX) || !ghcb_is_valid(page, GHCB_VALID_RBX) ||
        !ghcb_is_valid(page, GHCB_VALID_RCX) || !ghcb_is_valid(page, GHCB_VALID_RDX))
        sev_terminate(TERM_SET_BOOT, TERM_CPUID_REQUEST);
    leaf->eax = static_cast<uint32_t>(page->rax);
    leaf->ebx = static_cast<uint32_t>(page->rbx);
    leaf->ecx = static_cast<uint32_t>(page->rcx);
    leaf->edx = static_cast<uint32_t>(page->rdx);
}
