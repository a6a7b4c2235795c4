// SEV-SNP page-state changes, validation directly and through the SVSM,
// early detection and memory acceptance, against the fake hypervisor.
#include <sstream>

#include "coco_test_support.h"
#include "ghcb_msr.h"
#include "svsm_call.h"

namespace {

using fake_hw::Stop;

std::string hex(uint64_t v)
{
    // The format has to match the addresses in the fake hypervisor's event strings, which the
    // tests compare as text.
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

class SnpPages : public CocoTest {
protected:
    void SetUp() override
    {
        CocoTest::SetUp();
        // A new platform drops what an earlier row spoiled. The status is then set by hand to SEV,
        // SEV-ES and SEV-SNP, because sev_enable_guest does not run in these tests.
        hv = fake_sev::Platform{};
        guest_sev_status = 0x7;
    }
    // The default GHCB address is only a recognisable value: requests overwrite the same MSR, and
    // tests check that it is restored afterwards.
    void start(uint64_t ghcb_msr = 0xABCDE000)
    {
        hv.install();
        fake_sev::cpu_reports_sev();
        fake_hw::state().msrs[MSR_GHCB] = ghcb_msr;
    }
    // Below VMPL0, with an SVSM and its calling area.
    void under_svsm()
    {
        // The fake and the guest's own variables must agree: the first two lines set what the
        // hypervisor side expects, the last two what the guest would have learned at start-up.
        hv.guest_vmpl = 2;
        hv.svsm_caa = caa.address();
        snp_vmpl = 2;
        svsm_caa = caa.address();
    }
    fake_sev::Platform hv;
    GuestPages pages{4};
    GuestPages caa;
};

TEST_F(SnpPages, PageStateChangeWords)
{
    start();
    uint64_t page = pages.address(0x2000);
    hv.page(page) = {false, false};
    ASSERT_EQ(FAKE_HW_RUN(snp_page_make_private(page)), Stop::none);
    // The word holds the page address in bits 12 to 51, the operation from bit 52 on (1 private, 2
    // shared) and the request code 0x014. A page at 0x7F0000002000 made private gives
    // 0x00107F0000002014.
    uint64_t word = (page & 0x000FFFFFFFFFF000) | uint64_t{1} << 52 | 0x014;
    EXPECT_EQ(hv.msr_requests, std::vector<uint64_t>{word});
    EXPECT_EQ(fake_hw::state().msrs[MSR_GHCB], 0xABCDE000u) << "the registered GHCB is put back";
    ASSERT_EQ(FAKE_HW_RUN(snp_page_make_shared(page)), Stop::none);
    EXPECT_EQ(hv.msr_requests.back(), (word & ~(uint64_t{0xF} << 52)) | uint64_t{2} << 52);
    EXPECT_EQ(fake_hw::state().msrs[MSR_GHCB], 0xABCDE000u);
}

TEST_F(SnpPages, ValidationOrderAtVmpl0)
{
    start();
    uint64_t page = pages.address(0x1000);
    ASSERT_EQ(FAKE_HW_RUN(snp_page_make_shared(page)), Stop::none);
    // Sharing withdraws validation first, while the guest still owns the page. Making it private
    // goes the other way round, because PVALIDATE works only on a page already assigned to the
    // guest.
    EXPECT_EQ(hv.events, (std::vector<std::string>{"pvalidate " + hex(page) + " rescind", "psc shared " + hex(page)}));
    EXPECT_FALSE(hv.page(page).assigned);
    hv.events.clear();
    ASSERT_EQ(FAKE_HW_RUN(snp_page_make_private(page)), Stop::none);
    EXPECT_EQ(hv.events, (std::vector<std::string>{"psc private " + hex(page), "pvalidate " + hex(page) + " validate"}));
    EXPECT_TRUE(hv.page(page).assigned);
    EXPECT_TRUE(hv.page(page).validated);
}

TEST_F(SnpPages, NothingWithoutSnp)
{
    // Both the guest's stored status and the one the processor reports lack bit 2, so the calls
    // must return before any request or PVALIDATE.
    guest_sev_status = 0x3;
    hv.sev_status = 0x3;
    start();
    EXPECT_EQ(FAKE_HW_RUN(snp_page_make_shared(pages.address())), Stop::none);
    EXPECT_EQ(FAKE_HW_RUN(snp_page_make_private(pages.address())), Stop::none);
    EXPECT_TRUE(hv.events.empty());
    EXPECT_TRUE(hv.msr_requests.empty());
}

TEST_F(SnpPages, FailuresEndTheGuest)
{
    // The reason tells the two steps apart: 1 for a refused page-state change, 2 for a failed
    // validation.
    struct Case {
        const char* what;
        void (*spoil)(fake_sev::Platform*);
        unsigned reason;
    } cases[] = {
        {"page-state error", [](fake_sev::Platform* p) { p->psc_error = 1; }, 1},
        {"PVALIDATE error", [](fake_sev::Platform* p) { p->pvalidate_rc = 6; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.spoil(&hv);
        start();
        EXPECT_EQ(FAKE_HW_RUN(snp_page_make_private(pages.address())), Stop::terminated);
        EXPECT_EQ(hv.termination->set, 1u);
        EXPECT_EQ(hv.termination->reason, c.reason);
    }
    // Validating a page that is validated already changes nothing: carry set.
    SetUp();
    start();
    EXPECT_EQ(FAKE_HW_RUN(pvalidate_page(pages.address(), pages.address(), true, 0, 0)), Stop::terminated);
    EXPECT_EQ(hv.termination->reason, 2u);
}

TEST_F(SnpPages, ThroughTheSvsm)
{
    under_svsm();
    start();
    uint64_t page = pages.address(0x3000);
    hv.svsm_answers = {0x80000007, 0x80000000};  // busy, then incomplete
    ASSERT_EQ(FAKE_HW_RUN(snp_page_make_private(page)), Stop::none);
    // Two prepared answers ask for another try and the third call succeeds, which makes three
    // calls for a single validation event.
    EXPECT_EQ(hv.svsm_calls, 3u) << "called again until done";
    EXPECT_EQ(hv.events, (std::vector<std::string>{"psc private " + hex(page), "svsm validate " + hex(page)}));
    EXPECT_TRUE(hv.page(page).validated);
    EXPECT_TRUE(fake_hw::state().interrupts_enabled);
    // The retries stay inside one span with interrupts off, and the earlier interrupt state
    // returns only after the last call.
    EXPECT_EQ(fake_hw::state().interrupts_disabled_spans, 1u);
    EXPECT_EQ(fake_hw::state().msrs[MSR_GHCB], 0xABCDE000u);
    EXPECT_EQ(caa.get()[0], 0) << "call-pending byte";

    hv.events.clear();
    ASSERT_EQ(FAKE_HW_RUN(snp_page_make_shared(page)), Stop::none);
    EXPECT_EQ(hv.events, (std::vector<std::string>{"svsm rescind " + hex(page), "psc shared " + hex(page)}));

    // Interrupts that were off stay off.
    fake_hw::state().interrupts_enabled = false;
    ASSERT_EQ(FAKE_HW_RUN(snp_page_make_private(page)), Stop::none);
    EXPECT_FALSE(fake_hw::state().interrupts_enabled);
}

TEST_F(SnpPages, SvsmFailures)
{
    // Unlike busy and incomplete, 0x80000005 is not retried. A call still marked pending was not
    // handled, so its result cannot count as success. Both end like a failed PVALIDATE, with set 1
    // and reason 2.
    struct Case {
        const char* what;
        void (*spoil)(fake_sev::Platform*);
    } cases[] = {
        {"an error answer", [](fake_sev::Platform* p) { p->svsm_answers = {0x80000005}; }},
        {"the call left pending", [](fake_sev::Platform* p) { p->svsm_leaves_pending = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        under_svsm();
        c.spoil(&hv);
        start();
        EXPECT_EQ(FAKE_HW_RUN(pvalidate_page(pages.address(), pages.address(), false, svsm_caa, svsm_caa)),
                  Stop::terminated);
        EXPECT_EQ(hv.termination->set, 1u);
        EXPECT_EQ(hv.termination->reason, 2u);
    }
}

TEST_F(SnpPages, SvsmCallRecord)
{
    under_svsm();
    start();
    auto* area = reinterpret_cast<svsm_calling_area*>(caa.get());
    area->pvalidate = {};
    area->pvalidate.entries = 1;
    area->pvalidate.entry[0] = pages.address() | SVSM_PVALIDATE_VALIDATE;
    // Clearing the state first matters: validating a page that is validated already would change
    // nothing, which counts as a failure.
    hv.page(pages.address()).validated = false;
    svsm_call_record call{};
    call.caa = area;
    call.rax = SVSM_CORE_PVALIDATE;
    // RCX points at the request, which lies in the calling area itself, right after its first 8
    // bytes.
    call.rcx = caa.address(8);
    // An arbitrary value, to show that R9 is passed on and read back into r9_out.
    call.r9 = 99;
    int r = 1;
    ASSERT_EQ(FAKE_HW_RUN(r = svsm_call_msr(&call)), Stop::none);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(call.rax_out, 0u);
    EXPECT_EQ(call.r9_out, 99u);
    // The SVSM moves next forward as it works through the entries; 1 equals the entry count, so
    // the list is finished.
    EXPECT_EQ(area->pvalidate.next, 1);
    EXPECT_EQ(hv.msr_requests, std::vector<uint64_t>{GHCB_MSR_SVSM_REQ});
    hv.svsm_answers = {0x80000007};
    EXPECT_EQ(FAKE_HW_RUN(r = svsm_call_msr(&call)), Stop::none);
    // A single call only reports busy, as -11; repeating it is up to the caller, as the page-state
    // functions do.
    EXPECT_EQ(r, -11);
}

TEST_F(SnpPages, DetectionLatchesOnlyYes)
{
    // Not SEV-SNP: false every time, and asked every time.
    hv.sev_status = 0x3;
    start();
    for (int i = 0; i < 2; i++) {
        // Starts as the opposite of the expected answer, so a call that failed to assign would be
        // noticed.
        bool yes = true;
        ASSERT_EQ(FAKE_HW_RUN(yes = snp_detect()), Stop::none);
        EXPECT_FALSE(yes);
    }
    EXPECT_EQ(snp_detected, 0);

    SetUp();
    hv.svsm_caa_msr = true;
    hv.svsm_caa = caa.address();
    hv.install();
    fake_sev::cpu_reports_sev(51, true, false);
    bool yes = false;
    ASSERT_EQ(FAKE_HW_RUN(yes = snp_detect()), Stop::none);
    EXPECT_TRUE(yes);
    // Real levels run from 0 to 3, so 0xFF cannot be one. It is not zero, though, which is enough
    // to mark the guest as running below VMPL 0.
    EXPECT_EQ(snp_vmpl, 0xFF);
    EXPECT_EQ(svsm_caa, caa.address());
    EXPECT_EQ(snp_evict_needed, 1);
    size_t cpuid_calls = fake_hw::state().cpuid_calls.size();
    EXPECT_TRUE(snp_detect());
    // Once detection has said yes, the stored answer is returned without another CPUID call.
    EXPECT_EQ(fake_hw::state().cpuid_calls.size(), cpuid_calls);

    // An SVSM that the secrets page named already stays.
    SetUp();
    snp_vmpl = 2;
    svsm_caa = 0x5000;
    hv.install();
    fake_sev::cpu_reports_sev(51, true);
    EXPECT_TRUE(snp_detect());
    EXPECT_EQ(snp_vmpl, 2);
    EXPECT_EQ(svsm_caa, 0x5000u);
}

// On the EFI path acceptance runs after ExitBootServices, before
// sev_enable_guest has read the status: it may not wait for that.
TEST_F(SnpPages, AcceptanceBeforeTheGuestIsEnabled)
{
    // Undoes the value from SetUp, so acceptance has to detect SEV-SNP by itself.
    guest_sev_status = 0;
    start();
    for (int i = 0; i < 4; i++)
        hv.page(pages.address(i * 4096)) = {false, false};
    // The end is exclusive: 0x1000 to 0x4000 covers pages 1, 2 and 3, and page 0 in front must
    // stay untouched. Each accepted page yields a page-state change and a validation, hence the 6
    // events below.
    ASSERT_EQ(FAKE_HW_RUN(accept_memory_range(pages.address(0x1000), pages.address(0x4000))), Stop::none);
    EXPECT_FALSE(hv.page(pages.address()).assigned);
    for (int i = 1; i < 4; i++) {
        EXPECT_TRUE(hv.page(pages.address(i * 4096)).assigned) << i;
        EXPECT_TRUE(hv.page(pages.address(i * 4096)).validated) << i;
    }
    EXPECT_EQ(hv.events.size(), 6u);
    // The TDX test ran as well and its negative result is remembered.
    EXPECT_EQ(tdx_tested, 1);
    EXPECT_EQ(tdx_guest, 0);
}

TEST_F(SnpPages, AcceptanceOnNoKnownPlatformHalts)
{
    // The extended range ends before the SEV leaf and nothing reports TDX, so there is no known
    // way to accept the memory. Halting is the only answer, since returning would let the caller
    // use memory that was not accepted.
    fake_hw::state().cpuid[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
    EXPECT_EQ(FAKE_HW_RUN(accept_memory_range(0x100000, 0x200000)), Stop::halted);
}

}  // namespace
