// SEV detection, GHCB negotiation, the CC blob, the SVSM chain, the SEV-SNP
// feature checks and the termination requests, against a fake hypervisor.
#include <efi/guids.h>
#include <efi/system_table.h>

#include "ghcb_msr.h"
#include "sev_guest_fixture.h"

namespace {

using fake_hw::Stop;
using fake_sev::Termination;

TEST_F(CocoTest, StatusReadAsksTheProcessorFirst)
{
    // Row one sets an MSR value of 7 yet wants 0, because 0x8000001E is below the SEV leaf
    // 0x8000001F. Leaf EAX 0x19 lacks bit 1, the SEV bit that 0x1B has. Bit 31 of EBX reports
    // coherency: with EBX 51 it is clear, so snp_evict_needed must become 1.
    struct Case {
        uint32_t ext_max, leaf_eax, leaf_ebx;
        bool msr;
        uint64_t want;
        uint8_t want_evict;
    } cases[] = {
        {0x8000001E, 0x1B, 0, true, 0, 0},           // no leaf: the MSR is not read (it would #GP)
        {0x80000021, 0x19, 0, false, 0, 0},          // leaf without SEV
        {0x80000021, 0x1B, 1u << 31, true, 0x7, 0},  // coherent caches
        {0x80000021, 0x1B, 51, true, 0x3, 1},        // no coherency enforcement: evict
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ext_max << " " << c.leaf_eax);
        // gtest calls SetUp once per test, so a table-driven test calls it again to give a new row
        // a fresh fixture.
        SetUp();
        auto& s = fake_hw::state();
        s.cpuid[{0x80000000, 0}] = {c.ext_max, 0, 0, 0};
        s.cpuid[{0x8000001F, 0}] = {c.leaf_eax, c.leaf_ebx, 0, 0};
        // A row that wants 0 still gets 7 in the MSR, so code that skipped the leaf check would
        // return 7 and fail instead of passing by luck.
        if (c.msr)
            s.msrs[MSR_SEV_STATUS] = c.want ? c.want : 0x7;
        uint64_t status = 0;
        EXPECT_EQ(FAKE_HW_RUN(status = sev_status_read()), Stop::none);
        EXPECT_EQ(status, c.want);
        EXPECT_EQ(snp_evict_needed, c.want_evict);
    }
}

TEST_F(CocoTest, UnsupportedSnpFeatures)
{
    // Bit 2 of the status is SEV-SNP; without it the answer is 0 whatever else is set. Otherwise
    // the result keeps the set bits that the guest does not support: in the last row bits 4, 16
    // and 40 come back. Bit 40 also shows that the result is not cut to 32 bits.
    struct Case {
        uint64_t status, want;
    } cases[] = {
        {0x3 | 1u << 3, 0},                         // not SEV-SNP: nothing counts
        {0x7 | 1u << 7 | 1u << 8 | 1u << 9 | 1u << 11 | 1u << 14 | 1u << 17 | 1u << 23, 0},
        {0x7 | 1u << 3, 1u << 3},
        {0x7 | 1u << 4 | 1u << 16 | uint64_t{1} << 40, 1u << 4 | 1u << 16 | uint64_t{1} << 40},
    };
    for (const Case& c : cases)
        EXPECT_EQ(snp_unsupported_features(c.status), c.want) << std::hex << c.status;
}

TEST_F(CocoTest, TerminationWords)
{
    // The word is 0x100 in the low 12 bits, the set in bits 12 to 15 and the reason in bits 16 to
    // 23. Set 1 with reason 4 gives 0x1000 + 0x40000 + 0x100 = 0x41100. The last row overflows
    // both fields: 0x13 is cut to 3 and 0x1FF to 0xFF, giving 0xFF3100, so neither spills into its
    // neighbour.
    struct Case {
        unsigned set, reason;
        uint64_t word;
    } cases[] = {{0, 0, 0x100}, {0, 2, 0x20100}, {1, 4, 0x41100}, {1, 9, 0x91100}, {0x13, 0x1FF, 0xFF3100}};
    for (const Case& c : cases) {
        SetUp();
        fake_sev::Platform hv;
        hv.sev_status = 0x3;
        hv.install();
        EXPECT_EQ(FAKE_HW_RUN(sev_terminate(c.set, c.reason)), Stop::terminated);
        EXPECT_EQ(hv.msr_requests.back(), c.word);
    }
}

TEST_F(SevGuest, NoSevLeavesNoEncryptionAndNoBlobAddress)
{
    // The rows fail at successive steps: the extended range ends before the SEV leaf, the leaf
    // lacks the SEV bit, and last the leaf is fine but the status MSR reads 0.
    struct Case {
        uint32_t ext_max, leaf_eax;
        uint64_t status;
    } cases[] = {{0x8000001E, 0x1B, 0x7}, {0x80000021, 0x19, 0x7}, {0x80000021, 0x1B, 0}};
    for (const Case& c : cases) {
        SetUp();
        hv.sev_status = c.status;
        hv.install();
        // These leaves are written after install, so the row's values are the ones that stand when
        // enable runs.
        fake_hw::state().cpuid[{0x80000000, 0}] = {c.ext_max, 0, 0, 0};
        fake_hw::state().cpuid[{0x8000001F, 0}] = {c.leaf_eax, 51, 0, 0};
        // A leftover value in the boot parameters must be cleared even when the guest turns out
        // not to use SEV, or later code would take it for a blob address.
        bp.cc_blob_address = 0xDEADBEEF;
        EXPECT_EQ(enable(), Stop::none);
        EXPECT_EQ(encryption_mask, 0u);
        EXPECT_EQ(bp.cc_blob_address, 0u);
        EXPECT_TRUE(hv.msr_requests.empty());
    }
}

TEST_F(SevGuest, SevEsNegotiatesTheProtocolVersion)
{
    // The guest speaks versions 1 and 2 and takes the highest one that the hypervisor's range also
    // holds: 2..5 gives 2, 1..1 gives 1. The range 3..4 has nothing in common with it, and 1..0 is
    // empty, so both end in termination.
    struct Case {
        uint16_t min, max;
        // When set, this replaces the answer built from min and max. The value 0x0002000100000003
        // carries a usable range, maximum 2 and minimum 1, in its top two 16-bit fields. Its low
        // 12 bits are 3 where the response code is 1, so the range must not be believed.
        std::optional<uint64_t> response;
        uint16_t want;  // 0: termination (0, 1)
    } cases[] = {
        {1, 2, {}, 2}, {1, 1, {}, 1}, {2, 5, {}, 2}, {1, 0, {}, 0}, {3, 4, {}, 0},
        {1, 2, uint64_t{0x0002000100000003}, 0},  // wrong response code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
        SetUp();
        hv.sev_status = 0x3;
        hv.version_min = c.min;
        hv.version_max = c.max;
        hv.sev_info_response = c.response;
        start();
        Stop stop = enable();
        if (c.want) {
            EXPECT_EQ(stop, Stop::none);
            EXPECT_EQ(ghcb_version, c.want);
            // The mask is one bit, at the position that CPUID leaf 0x8000001F gives in the low six
            // bits of EBX, here 51.
            EXPECT_EQ(encryption_mask, uint64_t{1} << 51);
            EXPECT_EQ(guest_sev_status, 0x3u);
        } else {
            ASSERT_EQ(stop, Stop::terminated);
            EXPECT_EQ(hv.termination->set, 0u);
            EXPECT_EQ(hv.termination->reason, 1u);
        }
    }
}

TEST_F(SevGuest, SnpGuestAtVmpl0TakesTheBlobAndItsCpuidTable)
{
    blob_through_setup_data();
    start();
    ASSERT_EQ(enable(), Stop::none);
    EXPECT_EQ(bp.cc_blob_address, low.address(BLOB));
    EXPECT_EQ(guest_sev_status, 0x7u);
    EXPECT_EQ(encryption_mask, uint64_t{1} << 51);
    EXPECT_EQ(ghcb_version, 2);
    EXPECT_EQ(snp_cpuid_table.count, 4u);
    // The whole structure is compared, so at VMPL 0 the installed copy must be byte for byte the
    // firmware's. Below VMPL 0 that no longer holds, as one entry is then changed.
    EXPECT_EQ(memcmp(&snp_cpuid_table, table(), sizeof snp_cpuid_table), 0);
    // The three maxima are the EAX values of the table's functions 0, 0x40000000 and 0x80000000,
    // not answers from the CPUID instruction.
    EXPECT_EQ(cpuid_std_max, 0x10u);
    EXPECT_EQ(cpuid_hyp_max, 0x40000010u);
    EXPECT_EQ(cpuid_ext_max, 0x80000021u);
    EXPECT_EQ(snp_vmpl, 0);
    EXPECT_EQ(svsm_caa, 0u);
    // Negotiation, then the hypervisor's features; nothing else.
    ASSERT_EQ(hv.msr_requests.size(), 2u);
    // The order matters: the feature request belongs to version 2 of the protocol, so the version
    // has to be agreed first.
    EXPECT_EQ(hv.msr_requests[0], GHCB_MSR_SEV_INFO_REQ);
    EXPECT_EQ(hv.msr_requests[1], GHCB_MSR_HV_FT_REQ);
}

// The firmware's table may lie above 4 GiB, where the boot parameters' 32-bit
// field cannot point: the field stays 0 and the blob is still used.
TEST_F(SevGuest, BlobFromTheEfiConfigurationTable)
{
    GuestPages high(2);
    memcpy(high.get(), blob(), sizeof(cc_blob_info));
    EFI_SYSTEM_TABLE st{};
    // The first entry has another GUID and a null table, so the search has to compare GUIDs and go
    // on to the second entry rather than take the first.
    EFI_CONFIGURATION_TABLE entries[2] = {{EFI_DXE_SERVICES_TABLE_GUID, nullptr}, {CC_BLOB_TABLE_GUID, high.get()}};
    st.NumberOfTableEntries = 2;
    st.ConfigurationTable = entries;
    bp.efi_info.loader_signature = EFI64_LOADER_SIGNATURE;
    // The boot parameters hold the system table's address as two 32-bit halves: 0x7FFC12345678
    // would be stored as low 0x12345678 and high 0x7FFC.
    bp.efi_info.system_table_lo = static_cast<uint32_t>(address_of(&st));
    bp.efi_info.system_table_hi = static_cast<uint32_t>(address_of(&st) >> 32);
    // This is a premise of the test rather than a result: were the page below 4 GiB, the address
    // would fit the field and the expected 0 would be wrong.
    ASSERT_GT(high.address(), uint64_t{0xFFFFFFFF});
    start();
    ASSERT_EQ(enable(), Stop::none);
    EXPECT_EQ(bp.cc_blob_address, 0u);
    EXPECT_EQ(snp_cpuid_table.count, 4u);
    EXPECT_EQ(encryption_mask, uint64_t{1} << 51);

    // Below 4 GiB, the EFI table wins over a SETUP_CC_BLOB record.
    SetUp();
    blob_through_setup_data();
    blob()->magic = 0;  // the record's blob would end the guest
    // The copy in the high page was taken before the record's blob lost its magic, so it is still
    // good. Success therefore shows that the EFI entry was followed and the spoiled blob was not
    // used.
    memcpy(low.at<uint8_t>(0x8000), high.get(), sizeof(cc_blob_info));
    entries[1].VendorTable = low.at<void>(0x8000);
    bp.efi_info.loader_signature = EFI64_LOADER_SIGNATURE;
    bp.efi_info.system_table_lo = static_cast<uint32_t>(address_of(&st));
    bp.efi_info.system_table_hi = static_cast<uint32_t>(address_of(&st) >> 32);
    start();
    ASSERT_EQ(enable(), Stop::none);
    // At this address the blob fits the 32-bit field, so the field now names it, unlike in the
    // first half of the test.
    EXPECT_EQ(bp.cc_blob_address, low.address(0x8000));
}

TEST_F(SevGuest, BlobAndTableChecksEndTheGuest)
{
    // Each row spoils one thing in an otherwise good setup and names the set and reason that must
    // follow. Faults in the blob's magic or in the negotiation give (0, 2); faults in the CPUID
    // table or in how the blob describes it give (1, 4). The features 0x20 lack bit 0, SEV-SNP.
    // The answer 0x21082 carries the good features 0x21 above bit 12, but its code is 0x082
    // instead of 0x081.
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; they reach the
        // fixture through the argument.
        void (*spoil)(SevGuest*);
        unsigned set, reason;
    } cases[] = {
        {"magic", [](SevGuest* t) { t->blob()->magic = 0x45444D42; }, 0, 2},
        {"no table", [](SevGuest* t) { t->blob()->cpuid_phys = 0; }, 1, 4},
        {"short table", [](SevGuest* t) { t->blob()->cpuid_len = 4095; }, 1, 4},
        {"count 0", [](SevGuest* t) { t->table()->count = 0; }, 1, 4},
        {"count 65", [](SevGuest* t) { t->table()->count = 65; }, 1, 4},
        {"version 1", [](SevGuest* t) { t->hv.version_max = 1; }, 0, 2},
        {"no SNP feature", [](SevGuest* t) { t->hv.features = 0x20; }, 0, 2},
        {"features answer", [](SevGuest* t) { t->hv.features_response = 0x21082; }, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        blob_through_setup_data();
        c.spoil(this);
        start();
        ASSERT_EQ(enable(), Stop::terminated);
        // This early the request has to go through the MSR protocol, as no GHCB page has been set
        // up.
        EXPECT_FALSE(hv.termination->through_ghcb);
        EXPECT_EQ(hv.termination->set, c.set);
        EXPECT_EQ(hv.termination->reason, c.reason);
    }
}

// A record too short to hold the address names no blob (nothing is read past it).
TEST_F(SevGuest, ShortBlobRecordIsNoBlob)
{
    blob_through_setup_data();
    // The blob address is a 32-bit field, so 3 is one byte less than the record needs.
    low.at<setup_data>(RECORD)->len = 3;
    // With SEV-SNP in the status a missing blob would be a different case; SEV-ES alone lets the
    // guest start without one, encryption mask included.
    hv.sev_status = 0x3;
    start();
    ASSERT_EQ(enable(), Stop::none);
    EXPECT_EQ(bp.cc_blob_address, 0u);
    EXPECT_EQ(snp_cpuid_table.count, 0u);
    EXPECT_EQ(encryption_mask, uint64_t{1} << 51);
}

TEST_F(SevGuest, BlobWithoutSnpStatusHalts)
{
    blob_through_setup_data();
    hv.sev_status = 0x3;
    start();
    // A blob belongs to SEV-SNP, so one found while status bit 2 is clear is a contradiction. The
    // guest halts on the spot and sends no termination request.
    EXPECT_EQ(enable(), Stop::halted);
    EXPECT_FALSE(hv.termination);
}

TEST_F(SevGuest, BelowVmpl0TheSecretsPageNamesTheSvsm)
{
    // Rows after the first change one input each and expect their own reason, all in set 1. The
    // field caa is an offset added to the calling area's address, so 0x800 makes it miss its 4 KiB
    // alignment. A svsm_size of 0 means that no SVSM is present. The features 0x01 keep SEV-SNP
    // (bit 0) but drop bit 5, multiple VMPLs.
    struct Case {
        const char* what;
        uint64_t secrets_len, svsm_size, caa;
        uint8_t vmpl;
        bool null_secrets;
        uint64_t features;
        int reason;  // -1: success
    } cases[] = {
        {"good", 4096, 0x100000, 0, 2, false, 0x21, -1},
        {"no secrets page", 4096, 0x100000, 0, 2, true, 0x21, 6},
        {"secrets page length", 4095, 0x100000, 0, 2, false, 0x21, 6},
        {"no SVSM", 4096, 0, 0, 2, false, 0x21, 7},
        {"VMPL 0", 4096, 0x100000, 0, 0, false, 0x21, 8},
        {"unaligned calling area", 4096, 0x100000, 0x800, 2, false, 0x21, 9},
        {"no multiple VMPLs", 4096, 0x100000, 0, 2, false, 0x01, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        blob_through_setup_data();
        blob()->secrets_len = static_cast<uint32_t>(c.secrets_len);
        if (c.null_secrets)
            blob()->secrets_phys = 0;
        secrets(c.svsm_size, low.address(CAA) + c.caa, c.vmpl);
        // The guest runs at VMPL 2 in all rows. The row with VMPL 0 changes only what the secrets
        // page claims, so it tests a page that contradicts the level the guest really has.
        hv.guest_vmpl = 2;
        hv.features = c.features;
        start();
        Stop stop = enable();
        if (c.reason < 0) {
            ASSERT_EQ(stop, Stop::none);
            EXPECT_EQ(snp_vmpl, 2);
            EXPECT_EQ(svsm_caa, low.address(CAA));
            // The kernel proper learns of the SVSM from the table's leaf 0x8000001F.
            EXPECT_EQ(snp_cpuid_table.entries[2].function, 0x8000001Fu);
            // Bit 28 is added to the installed copy, turning 0x1B into 0x1000001B. The
            // neighbouring entry is checked too, to show that the change hits the right one.
            EXPECT_EQ(snp_cpuid_table.entries[2].eax, 0x1Bu | 1u << 28);
            EXPECT_EQ(snp_cpuid_table.entries[1].eax, 0x80000021u);
        } else {
            ASSERT_EQ(stop, Stop::terminated);
            EXPECT_EQ(hv.termination->set, 1u);
            EXPECT_EQ(hv.termination->reason, static_cast<unsigned>(c.reason));
        }
    }
}

TEST_F(SevGuest, FeatureEnforcementTellsTheHypervisorWhatIsInTheWay)
{
    // Legacy path: SEV-SNP with bit 3 (not supported); the GHCB page is set
    // up for the termination, shared and registered first.
    guest_sev_status = 0x7 | 1u << 3;
    // The version is set by hand because sev_enable_guest, which would negotiate it, does not run
    // here. It decides which way the termination goes.
    ghcb_version = 2;
    hv.sev_status = guest_sev_status;
    map_ghcb_page();
    start();
    ASSERT_EQ(FAKE_HW_RUN(snp_features_enforce()), Stop::terminated);
    ASSERT_TRUE(hv.termination->through_ghcb);
    EXPECT_EQ(hv.termination->set, 0u);
    EXPECT_EQ(hv.termination->reason, 2u);
    // The extra information is the mask of unsupported bits itself, here 8, so the host can tell
    // which feature stopped the guest.
    EXPECT_EQ(hv.termination->info, 1u << 3);
    EXPECT_EQ(hv.registered_frame, ghcb_page_address() >> 12);
    // The hypervisor must be able to read the page, so it is no longer assigned to the guest when
    // the termination goes out.
    EXPECT_FALSE(hv.page(ghcb_page_address()).assigned);

    // Version 1 has no GHCB termination with reasons: the MSR protocol ends it.
    SetUp();
    guest_sev_status = 0x7 | 1u << 3;
    ghcb_version = 1;
    hv.sev_status = guest_sev_status;
    start();
    ASSERT_EQ(FAKE_HW_RUN(snp_features_enforce()), Stop::terminated);
    EXPECT_FALSE(hv.termination->through_ghcb);
    EXPECT_EQ(hv.termination->reason, 2u);

    // Only supported features: nothing happens.
    SetUp();
    // Bit 23 is one of the supported features, so the mask of unsupported ones is 0 and the
    // function returns without asking the hypervisor for anything.
    guest_sev_status = 0x7 | 1u << 23;
    ghcb_version = 2;
    hv.sev_status = guest_sev_status;
    start();
    EXPECT_EQ(FAKE_HW_RUN(snp_features_enforce()), Stop::none);
    EXPECT_TRUE(hv.msr_requests.empty());
}

// The legacy path's identity map of an SEV-SNP guest (as sev_enable_guest left
// it): the CC blob and its CPUID table mapped encrypted, the encryption bit
// checked through the new tables before they are loaded, the features checked.
TEST_F(SevGuest, IdentityMapOfAnSnpGuest)
{
    guest_sev_status = 0x7;
    encryption_mask = uint64_t{1} << 51;
    bp.cc_blob_address = static_cast<uint32_t>(low.address(BLOB));
    // This page plays the loader's top-level table; its address in CR3 makes the switch back
    // recognisable in the list of CR3 writes.
    GuestPages loader_top;
    auto& s = fake_hw::state();
    s.cr3 = loader_top.address();
    s.cr4 = 0x20 | 0x80;  // PAE, PGE
    s.rdrand = {{true, 0x1122334455667788}};
    ASSERT_EQ(FAKE_HW_RUN(identmap_init(&bp)), Stop::none);

    uint64_t top = identmap_top;
    EXPECT_EQ(s.cr3_writes, (std::vector<uint64_t>{top, loader_top.address(), top}))
        << "the check through the new tables, back, then the new tables for good";
    EXPECT_EQ(cbit_check_word, 0x1122334455667788u);
    uint64_t table_end = blob()->cpuid_phys + blob()->cpuid_len - 1;
    // The first and last byte of both ranges are looked up, because a range may cross a 2 MiB
    // boundary and then needs two leaves. The expected entry rounds down: an address 0x212345
    // belongs to the leaf at 0x200000.
    for (uint64_t at : {low.address(BLOB), low.address(BLOB) + sizeof(cc_blob_info) - 1, blob()->cpuid_phys, table_end})
        EXPECT_EQ(identmap_entry(at), (at & ~uint64_t{0x1FFFFF}) | IDENTMAP_LEAF_FLAGS | encryption_mask) << std::hex << at;
    EXPECT_EQ(identmap_info.table_flags, IDENTMAP_TABLE_FLAGS | encryption_mask);
    // The encryption bit must not count as part of an address, or masking a table entry would
    // yield an address with bit 51 set.
    EXPECT_EQ(physical_address_mask & encryption_mask, 0u);
    EXPECT_TRUE(hv.msr_requests.empty()) << "supported features only: no termination";
}

TEST_F(SevGuest, GhcbPageSetUpAndShutDown)
{
    guest_sev_status = 0x7;
    ghcb_version = 2;
    fake_hw::state().cpuid[{0, 0}] = {1, 0, 0, 0};
    // Shutting down needs RDRAND; without this bit ghcb_shutdown halts, as the next test shows.
    fake_hw::state().cpuid[{1, 0}] = {0, 0, 1u << 30, 0};  // RDRAND
    map_ghcb_page();
    uint64_t leaf = ghcb_page_entry();
    // At first the page lies inside a 2 MiB encrypted leaf. That leaf has to be split before the
    // one page can be shared without exposing its neighbours.
    ASSERT_EQ(leaf, (ghcb_page_address() & ~uint64_t{0x1FFFFF}) | IDENTMAP_LEAF_FLAGS | encryption_mask);
    start();
    EXPECT_EQ(FAKE_HW_RUN(ghcb_shutdown()), Stop::none) << "nothing to shut down";
    EXPECT_TRUE(hv.events.empty());

    bool ok = false;
    ASSERT_EQ(FAKE_HW_RUN(ok = ghcb_setup()), Stop::none);
    EXPECT_TRUE(ok);
    EXPECT_EQ(active_ghcb, &ghcb_page);
    EXPECT_TRUE(ghcb_page_contains(ghcb_page_address() + 0xFFF));
    EXPECT_FALSE(ghcb_page_contains(ghcb_page_address() + 0x1000));
    std::string page = "0x" + (std::stringstream() << std::hex << ghcb_page_address()).str();
    // Validation is withdrawn while the page still belongs to the guest, and only then is the page
    // handed to the hypervisor.
    EXPECT_EQ(hv.events, (std::vector<std::string>{"pvalidate " + page + " rescind", "psc shared " + page}));
    EXPECT_EQ(hv.registered_frame, ghcb_page_address() >> 12);
    // Its own 4 KiB entry now, shared.
    uint64_t shared = ghcb_page_address() | (IDENTMAP_LEAF_FLAGS & ~PTE_LARGE);
    EXPECT_EQ(ghcb_page_entry(), shared);
    EXPECT_EQ(fake_hw::state().cache_flushes, std::vector<uint64_t>{ghcb_page_address()});

    ASSERT_EQ(FAKE_HW_RUN(ghcb_shutdown()), Stop::none);
    EXPECT_EQ(active_ghcb, nullptr);
    // The entry keeps its address and flags and regains the encryption bit; only the present bit
    // is missing, so a late access through this mapping faults instead of using the page as a
    // GHCB.
    EXPECT_EQ(ghcb_page_entry(), (shared | encryption_mask) & ~PTE_PRESENT) << "encrypted again, then unmapped";
    EXPECT_TRUE(hv.page(ghcb_page_address()).assigned);
    EXPECT_TRUE(hv.page(ghcb_page_address()).validated);
    size_t events = hv.events.size();
    EXPECT_EQ(FAKE_HW_RUN(ghcb_shutdown()), Stop::none);
    // The second call finds no active GHCB and returns early, so calling it twice is harmless and
    // adds no event.
    EXPECT_EQ(hv.events.size(), events);
}

TEST_F(SevGuest, ShutDownWithoutRdrandHalts)
{
    guest_sev_status = 0x3;
    active_ghcb = &ghcb_page;
    hv.sev_status = 0x3;
    start();
    EXPECT_EQ(FAKE_HW_RUN(ghcb_shutdown()), Stop::halted);
    // The halt comes before the page is given up, so the pointer still names it.
    EXPECT_EQ(active_ghcb, &ghcb_page);
}

TEST_F(CocoTest, EncryptionBitCheckThroughTheNewTables)
{
    auto& s = fake_hw::state();
    s.cr3 = 0x7000;
    s.cr4 = 0x20 | 0x80;  // PAE, PGE
    // The first RDRAND attempt fails, so the check has to retry; the word it stores must be the
    // second value.
    s.rdrand = {{false, 0}, {true, 0x0123456789ABCDEF}};

    // No encryption: nothing is touched.
    EXPECT_EQ(cbit_verify(0x9000), 0x9000u);
    EXPECT_TRUE(s.cr3_writes.empty());

    guest_sev_status = 1;
    encryption_mask = uint64_t{1} << 51;
    uint64_t cr4_during = 0;
    // CR4 is sampled at the moment the new tables are loaded, since by the time the function
    // returns it has been restored and would show nothing.
    s.on_cr3_write = [&](uint64_t cr3) {
        if (cr3 == 0x9000)
            cr4_during = s.cr4;
    };
    uint64_t top = 0;
    EXPECT_EQ(FAKE_HW_RUN(top = cbit_verify(0x9000)), Stop::none);
    EXPECT_EQ(top, 0x9000u);
    EXPECT_EQ(cbit_check_word, 0x0123456789ABCDEFu);
    // The function tries the new tables and returns to the old ones; loading them for good is left
    // to the caller, which gets 0x9000 back.
    EXPECT_EQ(s.cr3_writes, (std::vector<uint64_t>{0x9000, 0x7000}));
    EXPECT_EQ(cr4_during, 0x20u) << "global pages off while the new tables are tried";
    EXPECT_EQ(s.cr4, 0xA0u);

    // New tables that map the word without the encryption bit read ciphertext.
    s.rdrand = {{true, 42}};
    // Changing the word at the switch imitates a read through a wrong mapping: 42 becomes 0x5A70
    // and no longer matches the random value. The guest must then stop without touching the stack,
    // which may be just as unreadable.
    s.on_cr3_write = [&](uint64_t cr3) {
        if (cr3 == 0x9000)
            cbit_check_word ^= 0x5A5A;
    };
    EXPECT_EQ(FAKE_HW_RUN(cbit_verify(0x9000)), Stop::halted_stackless);
}

TEST_F(CocoTest, MsrCpuid)
{
    fake_sev::Platform hv;
    hv.sev_status = 0x3;
    hv.install();
    fake_hw::state().cpuid[{0x8000001F, 0}] = {0x1B, 51, 509, 1};
    cpuid_leaf leaf{0x8000001F, 0, 0, 0, 0, 0};
    int r = 1;
    ASSERT_EQ(FAKE_HW_RUN(r = ghcb_msr_cpuid(&leaf)), Stop::none);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(leaf.eax, 0x1Bu);
    EXPECT_EQ(leaf.ebx, 51u);
    EXPECT_EQ(leaf.ecx, 509u);
    EXPECT_EQ(leaf.edx, 1u);
    // One request brings one register. The function number fills the upper 32 bits, the register
    // number sits in bits 30 and 31, and 4 is the request code, so EBX (1) gives 0x40000004 in the
    // lower half.
    EXPECT_EQ(hv.msr_requests, (std::vector<uint64_t>{0x8000001F00000004, 0x8000001F40000004, 0x8000001F80000004,
                                                      0x8000001FC0000004}));

    // A sub-leaf the MSR protocol cannot name.
    hv.msr_requests.clear();
    // Function 0xD depends on its index, and the request has no room for one, so index 1 is
    // refused with -22 before anything is sent. Function 0x8000001E ignores the index, so index 3
    // does no harm there.
    cpuid_leaf sub{0xD, 1, 0, 0, 0, 0};
    EXPECT_EQ(ghcb_msr_cpuid(&sub), -22);
    EXPECT_TRUE(hv.msr_requests.empty());
    cpuid_leaf index_free{0x8000001E, 3, 0, 0, 0, 0};
    EXPECT_EQ(FAKE_HW_RUN(r = ghcb_msr_cpuid(&index_free)), Stop::none);
    EXPECT_EQ(r, 0);

    // The low 12 bits hold 6 instead of the CPUID response code 5, so the value above them is not
    // used and the call returns -5.
    hv.cpuid_response = 0x0000000100000006;
    EXPECT_EQ(FAKE_HW_RUN(r = ghcb_msr_cpuid(&leaf)), Stop::none);
    EXPECT_EQ(r, -5);
    // The same failure becomes a termination here: this wrapper has no result through which it
    // could report an error.
    EXPECT_EQ(FAKE_HW_RUN(cpuid_msr_or_terminate(nullptr, &leaf)), Stop::terminated);
    EXPECT_EQ(hv.termination->set, 1u);
    EXPECT_EQ(hv.termination->reason, 5u);
}

TEST_F(CocoTest, GhcbRegistrationMustEchoTheFrame)
{
    fake_sev::Platform hv;
    hv.install();
    // The offset within the page is dropped and the request code 0x012 takes its place: 0x12345678
    // is sent as 0x12345012.
    EXPECT_EQ(FAKE_HW_RUN(ghcb_register(0x12345678)), Stop::none);
    EXPECT_EQ(hv.msr_requests.back(), 0x12345012u);
    // The response code 0x013 is right, but the frame is 0x12346 where 0x12345 was asked for. A
    // hypervisor that registered another page must not be accepted.
    hv.register_response = 0x12346013;
    EXPECT_EQ(FAKE_HW_RUN(ghcb_register(0x12345000)), Stop::terminated);
    EXPECT_EQ(hv.termination->set, 1u);
    EXPECT_EQ(hv.termination->reason, 0u);
}

}  // namespace
