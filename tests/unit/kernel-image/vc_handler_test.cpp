// #VC handling: port I/O exit information and string chunking, CPUID from
// the table and from the hypervisor, RDTSC/RDTSCP, the GHCB request results
// and the stage-1 handler, against the fake hypervisor.
#include <numeric>

#include "coco_test_support.h"
#include "vc_handler.h"

namespace {

using fake_hw::Stop;

class VcHandler : public CocoTest {
protected:
    // Tests with several cases call this again for each one, so it has to reset everything a case
    // can change: the fake platform, the guest's own status, the frame and the code bytes.
    void SetUp() override
    {
        CocoTest::SetUp();
        hv = fake_sev::Platform{};
        // Bits 0 and 1 are SEV and SEV-ES; SEV-SNP, bit 2, is off. The platform and the guest each
        // hold a copy, and the two are set alike.
        hv.sev_status = 0x3;
        guest_sev_status = 0x3;
        ghcb_version = 2;
        map_ghcb_page();
        frame = {};
        // NOPs, so that no bytes of an earlier instruction follow a shorter one.
        memset(code, 0x90, sizeof code);
    }
    // Kept apart from SetUp() so that a test can change the platform or the guest status before
    // the fake takes over.
    void start() { hv.install(); }
    // Runs one #VC for the instruction bytes at the frame's rip.
    Stop vc(std::initializer_list<uint8_t> bytes, uint64_t exit_code)
    {
        // Overwrites just the leading bytes of code and sets rip back to its start, so advanced()
        // counts from this instruction.
        std::copy(bytes.begin(), bytes.end(), code);
        frame.rip = address_of(code);
        return FAKE_HW_RUN(vc_handler_stage2(&frame, exit_code));
    }
    // Bytes the handler moved rip by: the instruction's length once it is done, 0 if it has to run
    // again.
    uint64_t advanced() const { return frame.rip - address_of(code); }
    void expect_vc_termination()
    {
        ASSERT_TRUE(hv.termination);
        EXPECT_EQ(hv.termination->set, 0u);
        EXPECT_EQ(hv.termination->reason, 0u);
    }

    fake_sev::Platform hv;
    exception_frame frame;
    uint8_t code[32];
};

TEST_F(VcHandler, PortIoExitInformation)
{
    // The port is in the upper 16 bits of info. Below it, 0x10, 0x20 and 0x40 give the operand
    // size, 0x100 and 0x200 a 32-bit or 64-bit address size, and bit 0 is set for IN. So
    // 0x00800211 is a one-byte IN from port 0x80 with 64-bit addressing, and the 0x67 prefix turns
    // 0x200 into 0x100.
    struct Case {
        const char* what;
        std::initializer_list<uint8_t> bytes;
        uint64_t rax, rdx;
        uint32_t read;
        uint64_t info;
        fake_sev::IoAccess access;
        uint64_t rax_after;
        unsigned length;
    } cases[] = {
        // IN AL and IN AX keep the rest of RAX; IN EAX clears its top half.
        {"in al, 0x80", {0xE4, 0x80}, 0xFFFFFFFFFFFFAA55, 0, 0x42, 0x00800211, {0x80, 1, true, 0x42}, 0xFFFFFFFFFFFFAA42, 2},
        {"in ax, 0x71", {0x66, 0xE5, 0x71}, 0x1111222233334444, 0, 0xBEEF, 0x00710221, {0x71, 2, true, 0xBEEF},
         0x111122223333BEEF, 3},
        {"in eax, 0x70", {0xE5, 0x70}, 0x1111222233334444, 0, 0xCAFEF00D, 0x00700241, {0x70, 4, true, 0xCAFEF00D},
         0xCAFEF00D, 2},
        {"in al, dx", {0xEC}, 0x100, 0x100003FD, 0x60, 0x03FD0211, {0x3FD, 1, true, 0x60}, 0x160, 1},
        {"in al, dx (0x67)", {0x67, 0xEC}, 0, 0x3FD, 0x60, 0x03FD0111, {0x3FD, 1, true, 0x60}, 0x60, 2},
        {"out dx, al", {0xEE}, 0x1234, 0x3F8, 0, 0x03F80210, {0x3F8, 1, false, 0x34}, 0x1234, 1},
        {"out dx, ax", {0x66, 0xEF}, 0x12345678, 0xE9, 0, 0x00E90220, {0xE9, 2, false, 0x5678}, 0x12345678, 2},
        {"out 0xf4, eax", {0xE7, 0xF4}, 0xAAAABBBBCCCCDDDD, 0, 0, 0x00F40240, {0xF4, 4, false, 0xCCCCDDDD},
         0xAAAABBBBCCCCDDDD, 2},
        {"out 0x80, al", {0xE6, 0x80}, 0x7, 0, 0, 0x00800210, {0x80, 1, false, 0x7}, 0x7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh platform for each row, so exit_infos and io hold this instruction alone.
        SetUp();
        start();
        frame.rax = c.rax;
        // DX is the port and the rest of RDX has to be ignored: 0x100003FD means port 0x3FD.
        frame.rdx = c.rdx;
        hv.io_reads[c.access.port] = {c.read};
        ASSERT_EQ(vc(c.bytes, SVM_EXIT_IOIO), Stop::none);
        EXPECT_EQ(hv.exit_infos, std::vector<uint64_t>{c.info});
        ASSERT_EQ(hv.io.size(), 1u);
        EXPECT_EQ(hv.io[0], c.access);
        EXPECT_EQ(frame.rax, c.rax_after);
        EXPECT_EQ(advanced(), c.length);
    }
}

TEST_F(VcHandler, StringExitInformation)
{
    // On top of the plain port bits, 4 marks a string instruction, 8 a repeat prefix, and the
    // segment number starts at bit 10. ES is 0 and DS is 3, which adds 0xC00. REP INSD is 0x200 +
    // 0x40 + 8 + 4 + 1 = 0x24D.
    struct Case {
        std::initializer_list<uint8_t> bytes;
        uint64_t info;
    } cases[] = {
        {{0x6C}, 0x02F80215},              // INSB: in, string, ES
        {{0xF3, 0x6D}, 0x02F8024D},        // REP INSD
        {{0x6E}, 0x02F80E14},              // OUTSB: DS
        {{0xF2, 0x66, 0x6F}, 0x02F80E2C},  // REPNE OUTSW
    };
    for (const auto& c : cases) {
        SetUp();
        start();
        uint8_t buffer[8] = {};
        frame.rdx = 0x2F8;
        // One element keeps the repeated forms inside the eight-byte buffer, which serves as
        // source or destination.
        frame.rcx = 1;
        frame.rsi = frame.rdi = address_of(buffer);
        ASSERT_EQ(vc(c.bytes, SVM_EXIT_IOIO), Stop::none);
        EXPECT_EQ(hv.exit_infos, std::vector<uint64_t>{c.info}) << std::hex << hv.exit_infos[0];
    }
}

TEST_F(VcHandler, RepeatedInsComesInBufferSizedChunks)
{
    start();
    std::vector<uint8_t> memory(5000, 0), want(5000);
    // The bytes wrap at 256 and 2032 is not a multiple of that, so a second chunk that repeated
    // the first one's data would not match.
    std::iota(want.begin(), want.end(), 0);
    for (uint8_t b : want)
        hv.io_reads[0x1F0].push_back(b);
    frame.rdx = 0x1F0;
    frame.rcx = 5000;
    frame.rdi = address_of(memory.data());
    ASSERT_EQ(vc({0xF3, 0x6C}, SVM_EXIT_IOIO), Stop::none);
    // One exit moves at most the 2032 bytes of the GHCB's shared buffer, leaving 2968 of the 5000.
    EXPECT_EQ(frame.rcx, 5000u - 2032);
    EXPECT_EQ(advanced(), 0u) << "runs again for the rest";
    EXPECT_EQ(frame.rdi, address_of(memory.data()) + 2032);
    // The handler is called directly, with the frame as it was left, just as the processor would
    // fault again on the same instruction. Only the last chunk moves rip past it.
    ASSERT_EQ(FAKE_HW_RUN(vc_handler_stage2(&frame, SVM_EXIT_IOIO)), Stop::none);
    EXPECT_EQ(frame.rcx, 936u);
    EXPECT_EQ(advanced(), 0u);
    ASSERT_EQ(FAKE_HW_RUN(vc_handler_stage2(&frame, SVM_EXIT_IOIO)), Stop::none);
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(advanced(), 2u);
    EXPECT_EQ(hv.string_counts, (std::vector<uint64_t>{2032, 2032, 936}));
    EXPECT_EQ(memory, want);
}

TEST_F(VcHandler, SingleInsIgnoresRcx)
{
    start();
    uint8_t memory[2] = {};
    hv.io_reads[0x60] = {0x5A};
    frame.rdx = 0x60;
    // Without a repeat prefix RCX is not a count: one byte is moved and the 7 stays.
    frame.rcx = 7;
    frame.rdi = address_of(memory);
    ASSERT_EQ(vc({0x6C}, SVM_EXIT_IOIO), Stop::none);
    EXPECT_EQ(hv.string_counts, std::vector<uint64_t>{1});
    EXPECT_EQ(frame.rcx, 7u);
    EXPECT_EQ(frame.rdi, address_of(memory) + 1);
    EXPECT_EQ(memory[0], 0x5A);
    EXPECT_EQ(advanced(), 1u);
}

TEST_F(VcHandler, RepeatedOutswDownwards)
{
    start();
    uint16_t words[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    frame.rdx = 0x3F8;
    frame.rcx = 3;
    // With the direction flag set, RSI starts at the last word and drops by 2 each time. Three
    // words make 6 bytes, so it ends at words[0], which is not sent.
    frame.rsi = address_of(&words[3]);
    frame.rflags = 0x2 | 1u << 10;  // DF
    ASSERT_EQ(vc({0xF3, 0x66, 0x6F}, SVM_EXIT_IOIO), Stop::none);
    ASSERT_EQ(hv.io.size(), 3u);
    EXPECT_EQ(hv.io[0].value, 0x4444u);
    EXPECT_EQ(hv.io[1].value, 0x3333u);
    EXPECT_EQ(hv.io[2].value, 0x2222u);
    EXPECT_EQ(hv.io[0].size, 2u);
    EXPECT_EQ(frame.rsi, address_of(&words[3]) - 6);
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(advanced(), 3u);
}

TEST_F(VcHandler, CpuidFromTheHypervisorTakesTheLow32Bits)
{
    start();
    fake_hw::state().cpuid[{0xD, 1}] = {0x1, 0x2, 0x3, 0x4};
    // Puts rubbish into the upper halves of the returned registers; the expected values below hold
    // only if the handler cuts it off. The leaf in RAX likewise counts by its low 32 bits, 0xD.
    hv.register_junk = 0xFFFF000000000000;
    frame.rax = 0xAAAA00000000000D;
    frame.rcx = 1;
    ASSERT_EQ(vc({0x0F, 0xA2}, SVM_EXIT_CPUID), Stop::none);
    EXPECT_EQ(frame.rax, 1u);
    EXPECT_EQ(frame.rbx, 2u);
    EXPECT_EQ(frame.rcx, 3u);
    EXPECT_EQ(frame.rdx, 4u);
    EXPECT_EQ(advanced(), 2u);
}

TEST_F(VcHandler, CpuidFromTheSnpTable)
{
    start();
    // A filled table is enough to be used here, although the guest status does not have the SNP
    // bit.
    snp_cpuid_table.count = 2;
    snp_cpuid_table.entries[0] = {0, 0, 1, 0, 0x10, 0xAA, 0xBB, 0xCC, 0};
    snp_cpuid_table.entries[1] = {0x80000008, 0, 1, 0, 0x3030, 0, 0, 0, 0};
    cpuid_std_max = 0x10;
    // Leaf and sub-leaf are both 0 in the low halves. The set upper halves must neither spoil the
    // lookup nor survive in the result, and the same goes for the ones in RBX and RDX.
    frame.rax = 0xFFFFFFFF00000000;
    frame.rcx = 0xFFFFFFFF00000000;
    frame.rbx = frame.rdx = ~uint64_t{0};
    ASSERT_EQ(vc({0x66, 0x0F, 0xA2}, SVM_EXIT_CPUID), Stop::none);
    EXPECT_EQ(frame.rax, 0x10u);
    EXPECT_EQ(frame.rbx, 0xAAu);
    EXPECT_EQ(frame.rcx, 0xBBu);
    EXPECT_EQ(frame.rdx, 0xCCu);
    EXPECT_EQ(advanced(), 3u);
    EXPECT_TRUE(hv.ghcb_exits.empty()) << "the table answered";
}

TEST_F(VcHandler, Rdtsc)
{
    start();
    hv.register_junk = 0xFFFFFFFF00000000;
    frame.rcx = 0xDEAD;
    ASSERT_EQ(vc({0x0F, 0x31}, SVM_EXIT_RDTSC), Stop::none);
    // The counter's low half goes to RAX and its high half to RDX, each without the junk. RDTSC
    // leaves RCX alone, while RDTSCP below puts the processor's auxiliary value there.
    EXPECT_EQ(frame.rax, 0x55667788u);
    EXPECT_EQ(frame.rdx, 0x11223344u);
    EXPECT_EQ(frame.rcx, 0xDEADu);
    EXPECT_EQ(advanced(), 2u);

    SetUp();
    start();
    ASSERT_EQ(vc({0x0F, 0x01, 0xF9}, SVM_EXIT_RDTSCP), Stop::none);
    EXPECT_EQ(frame.rcx, 7u);
    EXPECT_EQ(frame.rax, 0x55667788u);
    EXPECT_EQ(advanced(), 3u);
}

TEST_F(VcHandler, WhatCannotBeHandledEndsTheGuest)
{
    // The exit code must fit the decoded instruction, so several rows pair a valid opcode with the
    // wrong code. The last row is one byte over the 15 that an x86 instruction may have.
    struct Case {
        const char* what;
        std::initializer_list<uint8_t> bytes;
        uint64_t exit_code;
        uint64_t status;
    } cases[] = {
        {"RDTSCP with another ModRM", {0x0F, 0x01, 0xF8}, SVM_EXIT_RDTSCP, 0x3},
        {"RDTSC with Secure TSC", {0x0F, 0x31}, SVM_EXIT_RDTSC, 0x3 | 1u << 11},
        {"CPUID exit on another opcode", {0x0F, 0x31}, SVM_EXIT_CPUID, 0x3},
        {"IOIO exit on a NOP", {0x90}, SVM_EXIT_IOIO, 0x3},
        {"intercepted #GP", {0x0F, 0xA2}, 0x4D, 0x3},
        {"unknown exit code", {0x0F, 0xA2}, 0x7C, 0x3},
        {"no decode: sixteen bytes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                      0x66, 0x48, 0xB8}, SVM_EXIT_IOIO, 0x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Set after SetUp(), which would put it back to 0x3.
        guest_sev_status = c.status;
        start();
        EXPECT_EQ(vc(c.bytes, c.exit_code), Stop::terminated);
        expect_vc_termination();
    }
}

TEST_F(VcHandler, GhcbRequestResults)
{
    // With a low half of 1 in info1, info2 describes an event: vector in bits 0 to 7, type in bits
    // 8 to 10, bit 11 for a valid error code, bit 31 for a valid event, and the error code in the
    // upper half. 0x0000001480000B0D is vector 13, type 3 and error code 0x14. In the #UD row bit
    // 11 is clear, so the same 0x14 is dropped.
    struct Case {
        uint64_t info1, info2;
        int want;
        uint64_t vector, error_code;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {1, 0x0000001480000B0D, 4, 13, 0x14},  // #GP with an error code
        {1, 0x0000001480000306, 4, 6, 0},      // #UD without one
        {1, 0x0000000080000303, 2, 0, 0},      // #BP: not passed on
        {1, 0x0000000080000406, 2, 0, 0},      // not an exception
        {1, 0x000000000000030D, 2, 0, 0},      // no valid event
        {2, 1, 2, 0, 0},
        {0x100000000, 0, 0, 0, 0},             // only the low half counts
    };
    for (const Case& c : cases) {
        SetUp();
        start();
        hv.next_ghcb_answer = {{c.info1, c.info2}};
        vc_context context{};
        // A value no row expects, so a request that ends before returning cannot pass for a
        // result.
        int r = -1;
        ASSERT_EQ(FAKE_HW_RUN(r = ghcb_request(&ghcb_page, &context, SVM_EXIT_RDTSC, 0, 0)), Stop::none);
        EXPECT_EQ(r, c.want) << std::hex << c.info2;
        EXPECT_EQ(context.fault_vector, c.vector);
        EXPECT_EQ(context.fault_error_code, c.error_code);
        EXPECT_EQ(ghcb_page.protocol_version, 2);
        EXPECT_EQ(ghcb_page.usage, 0u);
    }
}

// With SEV-SNP the first #VC shares and registers the GHCB page.
TEST_F(VcHandler, FirstExceptionSetsUpTheGhcbPage)
{
    // Adds bit 2, SEV-SNP, for the guest and the platform alike.
    guest_sev_status = hv.sev_status = 0x7;
    start();
    fake_hw::state().cpuid[{0x80000000, 0}] = {0x80000021, 0, 0, 0};
    ASSERT_EQ(vc({0xEE}, SVM_EXIT_IOIO), Stop::none);
    EXPECT_EQ(active_ghcb, &ghcb_page);
    // The page is registered by its frame number, the address without its low 12 bits. The page
    // must also stop being assigned to the guest, or the hypervisor could not use it.
    EXPECT_EQ(hv.registered_frame, ghcb_page_address() >> 12);
    EXPECT_FALSE(hv.page(ghcb_page_address()).assigned);
    EXPECT_EQ(hv.io.size(), 1u);
}

class VcStage1 : public VcHandler {
protected:
    // The bytes are CPUID whatever the exit code, so another code tests the handler's check of the
    // code itself.
    Stop stage1(uint64_t exit_code = SVM_EXIT_CPUID)
    {
        code[0] = 0x0F;
        code[1] = 0xA2;
        frame.rip = address_of(code);
        return FAKE_HW_RUN(vc_handler_stage1(&frame, exit_code));
    }
};

TEST_F(VcStage1, CpuidThroughTheMsrProtocol)
{
    start();
    fake_hw::state().cpuid[{0x8000001F, 0}] = {0x1B, 51, 0, 0};
    frame.rax = 0xFFFFFFFF8000001F;
    ASSERT_EQ(stage1(), Stop::none);
    EXPECT_EQ(frame.rax, 0x1Bu);
    EXPECT_EQ(frame.rbx, 51u);
    EXPECT_EQ(advanced(), 2u);
    // The MSR protocol returns one 32-bit register for each request, so a full CPUID takes four.
    EXPECT_EQ(hv.msr_requests.size(), 4u);

    // Leaves that stop saying SEV end the guest.
    for (auto [function, eax] : {std::pair<uint32_t, uint32_t>{0x80000000, 0x8000001E}, {0x8000001F, 0x19}}) {
        SetUp();
        start();
        fake_hw::state().cpuid[{function, 0}] = {eax, 0, 0, 0};
        frame.rax = function;
        EXPECT_EQ(stage1(), Stop::terminated);
        expect_vc_termination();
    }
    SetUp();
    start();
    EXPECT_EQ(stage1(SVM_EXIT_RDTSC), Stop::terminated);
}

TEST_F(VcStage1, CpuidFromTheTableWithMsrFallback)
{
    start();
    snp_cpuid_table.count = 2;
    snp_cpuid_table.entries[0] = {0, 0, 1, 0, 0x10, 0, 0, 0, 0};
    snp_cpuid_table.entries[1] = {0xB, 0, 1, 0, 1, 2, 0x100, 0, 0};
    cpuid_std_max = 0x10;
    // The table has 0 in EDX for this leaf, because the APIC ID differs from one processor to the
    // next. The 9 can therefore have come just from the hypervisor.
    fake_hw::state().cpuid[{0xB, 0}] = {0, 0, 0, 9};
    frame.rax = 0xB;
    ASSERT_EQ(stage1(), Stop::none);
    EXPECT_EQ(frame.rcx, 0x100u);
    EXPECT_EQ(frame.rdx, 9u) << "x2APIC ID through the MSR protocol";
    // A table miss with a sub-leaf the MSR protocol cannot ask for.
    snp_cpuid_table.count = 0;
    frame.rax = 0xB;
    frame.rcx = 1;
    // The first CPUID moved rip past the instruction, so it is put back before the second run.
    frame.rip = address_of(code);
    EXPECT_EQ(FAKE_HW_RUN(vc_handler_stage1(&frame, SVM_EXIT_CPUID)), Stop::terminated);
}

}  // namespace
