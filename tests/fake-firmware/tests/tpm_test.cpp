// TCG2 and confidential-computing measurements, checked against SHA digests computed
// here with OpenSSL's one-shot functions.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string.h>

#include "efi/guids.h"
#include "fake_firmware/cc_measurement.h"
#include "fake_firmware/fixture.h"
#include "fake_firmware/tcg2.h"
#include "pe_builder.h"

namespace fake_firmware {
namespace {

// The tagged-event record the stubs write: EFI_TCG2_EVENT with a TCG_PCClientTaggedEvent.
std::vector<uint8_t> tagged_event(UINT32 pcr, UINT32 tag, const std::u16string& description) {
    // Length of the description in bytes with its NUL. For u"1" this is (1 + 1) * 2 = 4, which
    // makes a record of 26 + 4 = 30 bytes.
    UINT32 n = static_cast<UINT32>((description.size() + 1) * 2);
    std::vector<uint8_t> r(26 + n, 0);
    // The header of 14 bytes is its own size (4), version (2), PCR (4) and event type (4). With
    // the leading total size (4) the event data starts at 18, and the tag and the description
    // length (4 each) bring the text to 26.
    UINT32 size = 26 + n, header = 14, type = EV_EVENT_TAG;
    UINT16 version = 1;
    // The record is packed, so fields such as the PCR at offset 10 are not aligned for a UINT32
    // and are copied in bytewise.
    memcpy(&r[0], &size, 4);
    memcpy(&r[4], &header, 4);
    memcpy(&r[8], &version, 2);
    memcpy(&r[10], &pcr, 4);
    memcpy(&r[14], &type, 4);
    memcpy(&r[18], &tag, 4);
    memcpy(&r[22], &n, 4);
    memcpy(&r[26], description.c_str(), n);
    return r;
}

// Returns the PCR value after one measurement: SHA-256 over the old value followed by the SHA-256
// of the data. The PCR must hold 32 bytes. It is taken by value and returned, so calls can be
// nested to replay several measurements.
std::vector<uint8_t> extend256(std::vector<uint8_t> pcr, const void* data, size_t n) {
    uint8_t digest[32], both[64];
    SHA256(static_cast<const uint8_t*>(data), n, digest);
    memcpy(both, pcr.data(), 32);
    memcpy(both + 32, digest, 32);
    SHA256(both, 64, pcr.data());
    return pcr;
}

class Tpm2 : public FakeFirmwareTest {};

TEST_F(Tpm2, EventsAreKeptByteForByteAndPcrsExtendWithSha256) {
    EFI_TCG2_PROTOCOL* tcg = fw().module<Tpm>().install();
    void* located = nullptr;
    ASSERT_EQ(boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &located), EFI_SUCCESS);
    ASSERT_EQ(located, tcg);
    EFI_TCG2_BOOT_SERVICE_CAPABILITY cap{};
    cap.Size = sizeof(cap);
    ASSERT_EQ(tcg->GetCapability(tcg, &cap), EFI_SUCCESS);
    EXPECT_TRUE(cap.TPMPresentFlag);
    EXPECT_EQ(cap.ActivePcrBanks, EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256);

    const char16_t profile[] = u"1";
    auto record = tagged_event(12, 0x13aed6db, profile);
    ASSERT_EQ(record.size(), 30u);
    // sizeof counts the NUL, so four bytes are measured. The expected data and digest below use
    // the same length.
    ASSERT_EQ(tcg->HashLogExtendEvent(tcg, 0, reinterpret_cast<uintptr_t>(profile), sizeof(profile),
                                      reinterpret_cast<EFI_TCG2_EVENT*>(record.data())),
              EFI_SUCCESS);
    std::string kernel = "kernel image bytes";
    // The record is only logged. The PCR is extended with the digest of the kernel bytes, not of
    // this description.
    auto second = tagged_event(12, 0x6c46f751, u"a.addon.efi");
    ASSERT_EQ(tcg->HashLogExtendEvent(tcg, 0, reinterpret_cast<uintptr_t>(kernel.data()), kernel.size(),
                                      reinterpret_cast<EFI_TCG2_EVENT*>(second.data())),
              EFI_SUCCESS);

    const auto& events = fw().module<Tpm>().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].record, record);
    EXPECT_EQ(events[0].data, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(profile),
                                                   reinterpret_cast<const uint8_t*>(profile) + 4));
    EXPECT_EQ(events[1].index, 12u);
    EXPECT_EQ(events[1].event_type, EV_EVENT_TAG);
    // The innermost call is the first measurement. An extend depends on the value before it, so
    // swapping the two would give another result.
    auto want = extend256(extend256(std::vector<uint8_t>(32, 0), profile, 4), kernel.data(), kernel.size());
    Sha256 got = fw().module<Tpm>().pcr_sha256(12);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);
    // A PCR that nothing was measured into keeps its initial zeros.
    EXPECT_EQ(fw().module<Tpm>().pcr_sha256(11), Sha256{});
}

TEST_F(Tpm2, TheCryptoAgileLogAndFinalEventsFollowTheMeasurements) {
    // One active bank means one digest in each log entry, which the fixed offsets used below rely
    // on.
    EFI_TCG2_PROTOCOL* tcg = fw().module<Tpm>().install(Tcg2Options{true, EFI_TCG2_BOOT_HASH_ALG_SHA256});
    auto record = tagged_event(9, 0x8F3B22EC, u"x");
    std::string initrd = "initrd";
    auto measure = [&] {
        return tcg->HashLogExtendEvent(tcg, 0, reinterpret_cast<uintptr_t>(initrd.data()), initrd.size(),
                                       reinterpret_cast<EFI_TCG2_EVENT*>(record.data()));
    };
    ASSERT_EQ(measure(), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS start = 0, last = 0;
    BOOLEAN truncated = 1;
    ASSERT_EQ(tcg->GetEventLog(tcg, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &start, &last, &truncated), EFI_SUCCESS);
    EXPECT_FALSE(truncated);
    const uint8_t* log = reinterpret_cast<const uint8_t*>(start);
    // The log opens with an entry in the older SHA-1 layout: PCR (4), type (4), digest (20) and
    // size (4) put its data at 32. The 16 bytes compared include the signature's NUL.
    EXPECT_EQ(memcmp(log + 32, "Spec ID Event03", 16), 0);
    // GetEventLog gives the start of the last entry, not the end of the log. The entry holds PCR
    // (4), type (4), digest count (4) and algorithm (2), then the digest at 14, the event size at
    // 46 and the event at 50.
    const uint8_t* e = reinterpret_cast<const uint8_t*>(last);
    UINT32 pcr, count;
    UINT16 alg;
    memcpy(&pcr, e, 4);
    memcpy(&count, e + 8, 4);
    memcpy(&alg, e + 12, 2);
    EXPECT_EQ(pcr, 9u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(alg, TPM_ALG_SHA256);
    uint8_t digest[32];
    SHA256(reinterpret_cast<const uint8_t*>(initrd.data()), initrd.size(), digest);
    EXPECT_EQ(memcmp(e + 14, digest, 32), 0);
    UINT32 event_size;
    memcpy(&event_size, e + 46, 4);
    // The log keeps the event data without the 18 bytes of size and header before it: 30 - 18 = 12
    // for this record.
    EXPECT_EQ(event_size, record.size() - 18);
    EXPECT_EQ(memcmp(e + 50, record.data() + 18, event_size), 0);

    auto* final = static_cast<EFI_TCG2_FINAL_EVENTS_TABLE*>(fw().configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->NumberOfEvents, 0u);  // events before GetEventLog are in the log only
    // GetEventLog has been called by now, so this measurement also goes into the final events
    // table. The pointer fetched before it shows the new count, as the table is updated in place.
    ASSERT_EQ(measure(), EFI_SUCCESS);
    EXPECT_EQ(final->NumberOfEvents, 1u);
}

TEST_F(Tpm2, BadRecordsAndInjectedFailuresAreRefused) {
    EFI_TCG2_PROTOCOL* tcg = fw().module<Tpm>().install();
    auto record = tagged_event(12, 1, u"d");
    uint8_t data = 0;
    auto call = [&](std::vector<uint8_t> r) {
        return tcg->HashLogExtendEvent(tcg, 0, reinterpret_cast<uintptr_t>(&data), 1,
                                       reinterpret_cast<EFI_TCG2_EVENT*>(r.data()));
    };
    auto bad_header = record;
    // Byte 4 is the low byte of the header size, which must be 14.
    bad_header[4] = 13;
    // PCRs run from 0 to 23, so 24 is the first one out of range.
    auto bad_pcr = tagged_event(24, 1, u"d");
    auto short_size = record;
    // Byte 0 is the low byte of the total size, 30 here. 17 is one less than the fixed fields
    // before the event data take up.
    short_size[0] = 17;
    EXPECT_EQ(call(bad_header), EFI_INVALID_PARAMETER);
    EXPECT_EQ(call(bad_pcr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(call(short_size), EFI_INVALID_PARAMETER);
    // The three refused calls above count too, so the fourth call is the next one. The failure
    // hits that call alone, and the same record is accepted right after.
    fw().calls().fail("Tcg2.HashLogExtendEvent", 4, EFI_DEVICE_ERROR);
    EXPECT_EQ(call(record), EFI_DEVICE_ERROR);
    EXPECT_EQ(call(record), EFI_SUCCESS);
    // Neither the refused calls nor the injected failure left an event behind.
    EXPECT_EQ(fw().module<Tpm>().events().size(), 1u);
}

TEST_F(Tpm2, PeImagesAreHashedWithoutChecksumAndCertificates) {
    EFI_TCG2_PROTOCOL* tcg = fw().module<Tpm>().install(Tcg2Options{true, EFI_TCG2_BOOT_HASH_ALG_SHA256});
    auto pe = fake_firmware_test::make_pe({{".text", std::vector<uint8_t>(100, 0x90)}});
    auto record = tagged_event(4, 1, u"pe");
    ASSERT_EQ(tcg->HashLogExtendEvent(tcg, PE_COFF_IMAGE, reinterpret_cast<uintptr_t>(pe.data()), pe.size(),
                                      reinterpret_cast<EFI_TCG2_EVENT*>(record.data())),
              EFI_SUCCESS);
    Sha256 first = fw().module<Tpm>().pcr_sha256(4);
    auto changed = pe;
    // With the PE signature at 0x40, 4 bytes of signature and 20 of file header lead to the
    // optional header, where CheckSum lies at 64.
    changed[0x40 + 24 + 64] ^= 0xFF;  // the CheckSum field does not count
    auto record4b = tagged_event(5, 1, u"pe");
    ASSERT_EQ(tcg->HashLogExtendEvent(tcg, PE_COFF_IMAGE, reinterpret_cast<uintptr_t>(changed.data()), changed.size(),
                                      reinterpret_cast<EFI_TCG2_EVENT*>(record4b.data())),
              EFI_SUCCESS);
    // PCR 4 and PCR 5 both start from zeros and were extended once, so equal values mean equal
    // image digests.
    EXPECT_EQ(fw().module<Tpm>().pcr_sha256(5), first);
    // Zeros carry no PE signature, so the image cannot be hashed as one.
    uint8_t junk[64] = {};
    EXPECT_EQ(tcg->HashLogExtendEvent(tcg, PE_COFF_IMAGE, reinterpret_cast<uintptr_t>(junk), sizeof(junk),
                                      reinterpret_cast<EFI_TCG2_EVENT*>(record.data())),
              EFI_UNSUPPORTED);
}

TEST_F(Tpm2, ConfidentialComputingMapsPcrsAndExtendsSha384) {
    EFI_CC_MEASUREMENT_PROTOCOL* cc = fw().module<CcMeasurement>().install();
    EFI_CC_BOOT_SERVICE_CAPABILITY cap{};
    cap.Size = sizeof(cap);
    ASSERT_EQ(cc->GetCapability(cc, &cap), EFI_SUCCESS);
    EXPECT_EQ(cap.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2, EFI_CC_EVENT_LOG_FORMAT_TCG_2);
    struct Case { UINT32 pcr; EFI_STATUS status; UINT32 mr; } cases[] = {
        {9, EFI_SUCCESS, 3}, {12, EFI_SUCCESS, 3}, {7, EFI_SUCCESS, 1}, {4, EFI_SUCCESS, 2}, {16, EFI_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        // 99 is no expected register, so a call that reports success without writing the index is
        // noticed.
        EFI_CC_MR_INDEX mr = 99;
        EXPECT_EQ(cc->MapPcrToMrIndex(cc, c.pcr, &mr), c.status) << c.pcr;
        if (c.status == EFI_SUCCESS)
            EXPECT_EQ(mr, c.mr) << c.pcr;
    }
    // The CC event has the same layout as the TCG2 one, but here the first argument is a
    // measurement register index, not a PCR.
    auto record = tagged_event(3, 0x8F3B22EC, u"Ovlan initrd");
    std::string initrd = "cpio";
    ASSERT_EQ(cc->HashLogExtendEvent(cc, 0, reinterpret_cast<uintptr_t>(initrd.data()), initrd.size(),
                                     reinterpret_cast<EFI_CC_EVENT*>(record.data())),
              EFI_SUCCESS);
    // The first 48 bytes of both stay zero and stand for the register before its first extend.
    uint8_t digest[48], both[96] = {}, want[48];
    SHA384(reinterpret_cast<const uint8_t*>(initrd.data()), initrd.size(), digest);
    memcpy(both + 48, digest, 48);
    SHA384(both, 96, want);
    Sha384 got = fw().module<CcMeasurement>().mr(3);
    EXPECT_EQ(memcmp(got.data(), want, 48), 0);
    EXPECT_EQ(fw().module<CcMeasurement>().events().at(0).record, record);
    // Register 0 is refused for extending, although the record is otherwise well formed.
    auto mrtd = tagged_event(0, 1, u"x");
    EXPECT_EQ(cc->HashLogExtendEvent(cc, 0, reinterpret_cast<uintptr_t>(initrd.data()), initrd.size(),
                                     reinterpret_cast<EFI_CC_EVENT*>(mrtd.data())),
              EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace fake_firmware
