// The checker itself: leaks, double frees, bad sizes, overruns, calls after
// ExitBootServices and unsupported services are found, named and reported.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string.h>

#include "fake_firmware/fixture.h"
#include "fake_firmware/images.h"

// Stands for code under test: its name must show up in the leak report, so, like the code
// under test, it has external linkage.
__attribute__((noinline)) void* leaky_helper(EFI_BOOT_SERVICES* bs) {
    void* p = nullptr;
    // The memory type and the 40 bytes appear in the message the leak test looks for, so change
    // them together. The status is ignored and p is returned as it stands.
    bs->AllocatePool(EfiLoaderData, 40, &p);
    return p;
}

namespace fake_firmware {
namespace {

// Matches on part of the message, so a test can pin down the telling words without repeating the
// full text. Kind and text must occur in the same finding.
bool has(const Findings& findings, FindingKind kind, const std::string& text) {
    for (const auto& f : findings)
        if (f.kind == kind && f.message.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(Checks, LeakIsReportedWithServiceTypeSizeAndCaller) {
    FakeFirmware fw;
    leaky_helper(fw.boot_services());
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderCode, 3, &pages), EFI_SUCCESS);
    // The findings are taken while both allocations are live. f is a snapshot and is not affected
    // by the FreePages that follows.
    Findings f = fw.findings();
    EXPECT_TRUE(has(f, FindingKind::Leak, "AllocatePool(EfiLoaderData, 40 bytes)")) << f.size();
    EXPECT_TRUE(has(f, FindingKind::Leak, "leaky_helper"));
    EXPECT_TRUE(has(f, FindingKind::Leak, "AllocatePages(EfiLoaderCode, 3 pages)"));
    ASSERT_EQ(fw.boot_services()->FreePages(pages, 3), EFI_SUCCESS);
    // Freed pages drop out of a fresh set of findings, which leaves only the pool block from
    // leaky_helper.
    EXPECT_EQ(fw.findings().size(), 1u);
}

// Makes five wrong frees, mixed with correct ones that must succeed. Each wrong free has to return
// an error at once and also leave a finding.
TEST(Checks, BadFreesAreFoundAndRefused) {
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    void* p = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 16, &p), EFI_SUCCESS);
    ASSERT_EQ(bs->FreePool(p), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(p), EFI_INVALID_PARAMETER);
    // An address on the stack lies outside anything the firmware handed out, which covers the
    // "never allocated" message.
    int on_stack = 0;
    EXPECT_EQ(bs->FreePool(&on_stack), EFI_INVALID_PARAMETER);
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(pages, 3), EFI_NOT_FOUND);   // more than was allocated
    // Memory from AllocatePages must not be accepted by FreePool, even though the address is a
    // live allocation.
    EXPECT_EQ(bs->FreePool(reinterpret_cast<void*>(pages)), EFI_INVALID_PARAMETER);
    // Succeeds only because the two refused frees before it left the allocation intact.
    ASSERT_EQ(bs->FreePages(pages, 2), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(pages, 2), EFI_NOT_FOUND);

    Findings f = fw.findings();
    EXPECT_TRUE(has(f, FindingKind::BadFree, "already freed (double free)"));
    EXPECT_TRUE(has(f, FindingKind::BadFree, "never allocated"));
    EXPECT_TRUE(has(f, FindingKind::BadFree, "frees more than AllocatePages"));
    EXPECT_TRUE(has(f, FindingKind::BadFree, "pages that were already freed"));
    // One finding for each refused call: the second FreePool, the stack address, the three pages,
    // the pages given to FreePool and the second FreePages.
    EXPECT_EQ(f.size(), 5u);
    EXPECT_FALSE(has(f, FindingKind::Leak, ""));
}

TEST(Checks, DoubleFreeIsSeenEvenAfterTheAddressCouldBeReused) {
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 16, &a), EFI_SUCCESS);
    ASSERT_EQ(bs->FreePool(a), EFI_SUCCESS);
    // Same type and size as the freed block, which makes it the likeliest request to get that
    // address back. If it did, freeing a again would release b unnoticed.
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 16, &b), EFI_SUCCESS);
    EXPECT_NE(a, b);  // freed memory is reused last
    EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
    // The refused double free must not have harmed the newer block.
    EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
}

TEST(Checks, PoolOverrunIsFoundWhenFreed) {
    FakeFirmware fw;
    char* p = nullptr;
    ASSERT_EQ(fw.boot_services()->AllocatePool(EfiLoaderData, 10, reinterpret_cast<void**>(&p)), EFI_SUCCESS);
    // Valid bytes are 0 to 9, so this is the first one past the end and the number expected in the
    // message.
    p[10] = 'x';
    // The free itself still succeeds. The overrun shows up only in the findings, under the BadFree
    // kind.
    ASSERT_EQ(fw.boot_services()->FreePool(p), EFI_SUCCESS);
    EXPECT_TRUE(has(fw.findings(), FindingKind::BadFree, "written past its end (byte 10)"));
}

TEST(Checks, HandedOverMemoryIsNoLeak) {
    FakeFirmware fw;
    EFI_PHYSICAL_ADDRESS kernel = 0;
    ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderCode, 16, &kernel), EFI_SUCCESS);
    // 5000 bytes in is the second page, at offset 904. An address inside the allocation is thus
    // enough to hand over all 16 pages, as a jump to an entry point would need.
    fw.memory().hand_over(reinterpret_cast<void*>(kernel + 5000));
    EXPECT_TRUE(fw.findings().empty());
}

TEST(Checks, BootServiceCallsAfterExitBootServicesAreViolations) {
    FakeFirmware fw;
    UINTN size = 0, key = 0, dsize = 0;
    UINT32 version = 0;
    // Called with size 0 only to learn how large the map is; the second call fetches it along with
    // the key that ExitBootServices demands.
    fw.boot_services()->GetMemoryMap(&size, nullptr, &key, &dsize, &version);
    std::vector<uint8_t> map(size);
    ASSERT_EQ(fw.boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key,
                                               &dsize, &version),
              EFI_SUCCESS);
    // Saved beforehand because the system table's own pointer is null after the exit, and the test
    // needs a stale one to call through.
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
    EXPECT_EQ(fw.system_table()->BootServices, nullptr);
    EXPECT_EQ(fw.system_table()->ConOut, nullptr);
    bs->Stall(10);
    EFI_TIME t;
    EXPECT_EQ(fw.runtime_services()->GetTime(&t, nullptr), EFI_SUCCESS);  // runtime services stay
    Findings f = fw.findings();
    // Exactly one finding: Stall counts as a violation, GetTime does not.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(has(f, FindingKind::AfterExitBootServices, "Stall called after ExitBootServices"));
}

TEST(Checks, UnsupportedServicesAreRecorded) {
    FakeFirmware fw;
    // Null arguments do no harm here, as the test expects EFI_UNSUPPORTED whatever is passed.
    EXPECT_EQ(fw.boot_services()->RegisterProtocolNotify(nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.runtime_services()->QueryVariableInfo(0, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
    Findings f = fw.findings();
    EXPECT_TRUE(has(f, FindingKind::UnsupportedService, "RegisterProtocolNotify"));
    EXPECT_TRUE(has(f, FindingKind::UnsupportedService, "QueryVariableInfo"));
}

TEST(Checks, EveryServicePointerIsSet) {
    FakeFirmware fw;
    // Treats the table behind its header as an array of 8-byte slots, so a service left unset is
    // caught without naming each one here. This assumes 64-bit pointers.
    auto* bs = reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(fw.boot_services()) + sizeof(EFI_TABLE_HEADER));
    for (size_t i = 0; i < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 8; i++)
        if (i != (offsetof(EFI_BOOT_SERVICES, Reserved) - sizeof(EFI_TABLE_HEADER)) / 8)
            EXPECT_NE(bs[i], nullptr) << "boot service slot " << i;
    auto* rt = reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(fw.runtime_services()) + sizeof(EFI_TABLE_HEADER));
    for (size_t i = 0; i < (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 8; i++)
        EXPECT_NE(rt[i], nullptr) << "runtime service slot " << i;
    EXPECT_EQ(fw.system_table()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
}

TEST(Checks, ReportFindingsFailsTheTestUnlessTheKindIsIgnored) {
    Findings f = {{FindingKind::Leak, "a leak"}, {FindingKind::OpenFile, "an open file"}};
    // The macro wants exactly one non-fatal failure containing the text. Ignoring one kind must
    // therefore silence that finding and still let the other through.
    EXPECT_NONFATAL_FAILURE(report_findings(f, {FindingKind::OpenFile}), "leak: a leak");
    EXPECT_NONFATAL_FAILURE(report_findings(f, {FindingKind::Leak}), "open file: an open file");
    // With both kinds ignored nothing may be reported; a failure here would fail this test
    // directly.
    report_findings(f, {FindingKind::Leak, FindingKind::OpenFile});
}

TEST(Checks, OnlyTheNewestFakeIsActive) {
    FakeFirmware outer;
    {
        FakeFirmware inner;
        EXPECT_EQ(&active(), &inner);
        // Both fakes are alive at this point, so their memory must not share a base address.
        EXPECT_NE(inner.memory().base(), outer.memory().base());
    }
    // Destroying the inner fake has to make the outer one active again.
    EXPECT_EQ(&active(), &outer);
}

class FixtureOptOut : public FakeFirmwareTest {};

// Has no expectation of its own: the block is leaked on purpose, and the test passes only if the
// fixture leaves out the allowed kind.
TEST_F(FixtureOptOut, AllowedKindsAreNotReported) {
    allow(FindingKind::Leak);
    void* p = nullptr;
    boot_services()->AllocatePool(EfiLoaderData, 8, &p);
}

}  // namespace
}  // namespace fake_firmware
