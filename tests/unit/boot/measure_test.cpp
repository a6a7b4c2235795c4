// Measurements: the event records handed to each service byte for byte, which services
// measure on which firmware, failures and the measured flag they leave, and the
// measurement of the stub's own sections into PCR 11.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "boot/measure.h"
#include "efi/guids.h"
#include "fake_firmware/cc_measurement.h"
#include "fake_firmware/images.h"
#include "fake_firmware/tcg2.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::CcMeasurement;
using fake_firmware::CcOptions;
using fake_firmware::MeasuredEvent;
using fake_firmware::Tcg2Options;
using fake_firmware::Tpm;

// Least significant byte first whatever the host's order: 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Joins the parts in the order given, so an expected record can be written field by field without
// any padding between the fields.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes each unit low byte first and ends with a two-byte NUL, so u"1" becomes 31 00 00 00. The
// result is always two bytes for each unit plus two.
std::vector<uint8_t> ucs2z(const std::u16string& s)
{
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The published EFI_TCG2_EVENT head: Size, HeaderSize 14, HeaderVersion 1, register, type.
std::vector<uint8_t> head(uint32_t size, uint32_t register_index, uint32_t type)
{
    // These fields take 4 + 4 + 2 + 4 + 4 = 18 bytes. HeaderSize is 14 because it leaves out the
    // leading Size field, while Size covers the whole record, so callers pass 18 plus the length
    // of the event that follows.
    return cat({le32(size), le32(14), {1, 0}, le32(register_index), le32(type)});
}

// Copies n raw bytes, so a buffer can be compared with the recorded data; for a char array, sizeof
// brings the closing NUL along.
std::vector<uint8_t> bytes_of(const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

using Measure = StubTest;

// The calls build on one another: the TPM's list grows by one with each call, and the checks pick
// events 0 to 3 by position, so a measurement added in between shifts those that follow. The event
// references are taken afresh after each call, since a growing list may move its elements.
TEST_F(Measure, RecordBytesOfEachEventKind)
{
    fw().module<Tpm>().install();
    fw().module<CcMeasurement>().install();  // PCR 12 maps to MR 3 (TDX)

    const char16_t description[] = u"Credentials initrd";
    const char data[] = "archive bytes";
    bool measured = false;
    ASSERT_EQ(tpm_log_ipl_event(12, reinterpret_cast<uintptr_t>(data), sizeof data, description, &measured),
              EFI_SUCCESS);
    EXPECT_TRUE(measured);

    // The description has 18 characters and a NUL, 19 units or 38 bytes, and with the 18-byte head
    // that makes 56.
    auto ipl_record = [&](uint32_t index) { return cat({head(56, index, EV_IPL), ucs2z(description)}); };
    ASSERT_EQ(fw().module<CcMeasurement>().events().size(), 1u);
    const MeasuredEvent& cc = fw().module<CcMeasurement>().events()[0];
    EXPECT_EQ(cc.record.size(), 56u);
    EXPECT_EQ(cc.record, ipl_record(3));  // the register index, not the PCR
    // The data includes the literal's NUL, 14 bytes in all, and is kept apart from the
    // description, which goes into the record.
    EXPECT_EQ(cc.data, bytes_of(data, sizeof data));
    EXPECT_EQ(cc.flags, 0u);
    ASSERT_EQ(fw().module<Tpm>().events().size(), 1u);
    const MeasuredEvent& tpm = fw().module<Tpm>().events()[0];
    EXPECT_EQ(tpm.record, ipl_record(12));
    EXPECT_EQ(tpm.data, bytes_of(data, sizeof data));
    EXPECT_EQ(tpm.flags, 0u);

    // A tagged event goes to the TPM only, into PCR 12; its data is hashed as given.
    const char16_t profile[] = u"1";
    // The same text serves as data and as description, so both the hashed bytes and the record's
    // payload are the four bytes of u"1" with its NUL.
    ASSERT_EQ(tpm_log_tagged_event(reinterpret_cast<uintptr_t>(profile), sizeof profile, PROFILE_EVENT_TAG_ID, profile,
                                   &measured),
              EFI_SUCCESS);
    EXPECT_TRUE(measured);
    ASSERT_EQ(fw().module<Tpm>().events().size(), 2u);
    // The count is still the one from the first call, which shows that the tagged event did not
    // reach the CC service.
    EXPECT_EQ(fw().module<CcMeasurement>().events().size(), 1u);
    const MeasuredEvent& tagged = fw().module<Tpm>().events()[1];
    // The size of 30 is the 18-byte head, 4 bytes of tag, 4 bytes of length and the 4 payload
    // bytes that this length counts.
    EXPECT_EQ(tagged.record, cat({head(30, 12, EV_EVENT_TAG), le32(PROFILE_EVENT_TAG_ID), le32(4), ucs2z(u"1")}));
    EXPECT_EQ(tagged.data, ucs2z(u"1"));

    // The 8-bit variant: PCR 11, the UTF-8 description as UCS-2.
    const char name[] = ".caf\xc3\xa9";
    // The data is hashed in its 8-bit form, where the last letter takes two bytes, so it is 7
    // bytes long with the NUL. The record holds five UCS-2 units and a NUL, 12 bytes, after the
    // 18-byte head.
    ASSERT_EQ(tpm_log_ipl_event_ascii(reinterpret_cast<uintptr_t>(name), sizeof name, name, &measured), EFI_SUCCESS);
    const MeasuredEvent& ascii = fw().module<Tpm>().events()[2];
    EXPECT_EQ(ascii.record, cat({head(18 + 12, 11, EV_IPL), ucs2z(u".caf\u00e9")}));
    EXPECT_EQ(ascii.data, bytes_of(name, sizeof name));

    // A command line is measured with its NUL and described by itself.
    const char16_t line[] = u"quiet";
    ASSERT_EQ(tpm_log_load_options(line, &measured), EFI_SUCCESS);
    const MeasuredEvent& options = fw().module<Tpm>().events()[3];
    // Five letters and the NUL make six units, so 12 bytes follow the head, and the same 12 bytes
    // are the measured data.
    EXPECT_EQ(options.record, cat({head(18 + 12, 12, EV_IPL), ucs2z(line)}));
    EXPECT_EQ(options.data, ucs2z(line));
}

// Which services a call reaches on which firmware, and the flag it reports.
TEST_F(Measure, ServicePresence)
{
    // The three counts are the events expected from one IPL call and one tagged call. The two
    // flags differ where just the CC service is usable, because a tagged event needs the TPM.
    struct Case {
        const char* what;
        std::function<void(fake_firmware::FakeFirmware&)> setup;
        size_t tpm_ipl, cc_ipl, tpm_tagged;
        bool ipl_measured, tagged_measured;
    } cases[] = {
        {"neither service", [](auto&) {}, 0, 0, 0, false, false},
        {"TPM", [](auto& fw) { fw.template module<Tpm>().install(); }, 1, 0, 1, true, true},
        // Byte 10 alone says so: byte 16 is a byte of the manufacturer ID, here 0.
        {"TPM with the old capability layout",
         [](auto& fw) {
             fw.template module<Tpm>().install(Tcg2Options{.legacy_capability = true, .manufacturer = 0});
         },
         1, 0, 1, true, true},
        {"TPM protocol without a TPM", [](auto& fw) { fw.template module<Tpm>().install(Tcg2Options{.present = false}); },
         0, 0, 0, false, false},
        // Byte 16, the present flag of the current layout, counts too: in this old
        // layout it is a byte of the manufacturer ID, here 0.
        {"old layout without a TPM",
         [](auto& fw) {
             fw.template module<Tpm>().install(
                 Tcg2Options{.present = false, .legacy_capability = true, .manufacturer = 0});
         },
         0, 0, 0, false, false},
        {"CC with the TCG2 log format", [](auto& fw) { fw.template module<CcMeasurement>().install(); }, 0, 1, 0, true,
         false},
        {"CC without it",
         [](auto& fw) { fw.template module<CcMeasurement>().install(CcOptions{.tcg2_log = false}); }, 0, 0, 0, false,
         false},
        {"both",
         [](auto& fw) {
             fw.template module<Tpm>().install();
             fw.template module<CcMeasurement>().install();
         },
         1, 1, 1, true, true},
        {"TPM and a CC service without the log format",
         [](auto& fw) {
             fw.template module<Tpm>().install();
             fw.template module<CcMeasurement>().install(CcOptions{.tcg2_log = false});
         },
         1, 0, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so protocols installed by the previous case are gone. The
        // setup function must run after it, because it installs into the firmware the calls below
        // will use.
        TearDown();
        SetUp();
        c.setup(fw());
        const char data[] = "x";
        // The flags start as the opposite of what is expected, so a call that leaves its flag
        // unwritten fails the checks below.
        bool ipl = !c.ipl_measured, tagged = !c.tagged_measured;
        // A firmware without a usable service is not an error: both calls succeed in every case,
        // and only the flag tells whether something was measured.
        EXPECT_EQ(tpm_log_ipl_event(12, reinterpret_cast<uintptr_t>(data), 1, u"x", &ipl), EFI_SUCCESS);
        EXPECT_EQ(tpm_log_tagged_event(reinterpret_cast<uintptr_t>(data), 1, DTB_ADDON_EVENT_TAG_ID, u"x", &tagged),
                  EFI_SUCCESS);
        EXPECT_EQ(ipl, c.ipl_measured);
        EXPECT_EQ(tagged, c.tagged_measured);
        // A module the case did not install records nothing.
        EXPECT_EQ(fw().module<Tpm>().events().size(), c.tpm_ipl + c.tpm_tagged);
        // With both services there are two TPM events, one IPL and one tagged, and a single CC
        // event.
        EXPECT_EQ(fw().module<CcMeasurement>().events().size(), c.cc_ipl);
    }
}

// With PCR_NONE the call returns success before it looks for a service, which is why an empty
// buffer and a null description are accepted here. The TPM is installed so that the empty event
// list comes from the switch and not from a lack of services. The flag starts true to show that it
// is actively cleared.
TEST_F(Measure, MeasurementSwitchedOffTouchesNoFirmware)
{
    fw().module<Tpm>().install();
    bool measured = true;
    EXPECT_EQ(tpm_log_ipl_event(PCR_NONE, 0, 0, nullptr, &measured), EFI_SUCCESS);
    EXPECT_FALSE(measured);
    EXPECT_EQ(fw().calls().count("LocateProtocol"), 0u);
    EXPECT_TRUE(fw().module<Tpm>().events().empty());
}

// A failed measurement returns the firmware's status and never reports measured, even
// when one service already measured or the flag held true before.
TEST_F(Measure, FailuresAreReturnedAndNeverCountAsMeasured)
{
    // The event counts cover both calls of a case. Where the CC service fails, the single TPM
    // event is the tagged one, since tagged events bypass CC; the IPL call tries CC first and
    // stops there. In the last case CC has recorded its event before the TPM refuses, and that
    // record stays although the call fails.
    struct Case {
        const char* what;
        bool tpm, cc;
        const char* fail;
        EFI_STATUS ipl_status, tagged_status;
        size_t tpm_events, cc_events;
    } cases[] = {
        {"TPM refuses", true, false, "Tcg2.HashLogExtendEvent", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0, 0},
        {"CC cannot map the PCR: nothing else is measured", true, true, "Cc.MapPcrToMrIndex", EFI_NOT_FOUND,
         EFI_SUCCESS, 1, 0},
        {"CC refuses: the TPM is not asked", true, true, "Cc.HashLogExtendEvent", EFI_DEVICE_ERROR, EFI_SUCCESS, 1, 0},
        {"TPM refuses after CC measured", true, true, "Tcg2.HashLogExtendEvent", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.tpm)
            fw().module<Tpm>().install();
        if (c.cc)
            fw().module<CcMeasurement>().install();
        // Every case injects EFI_DEVICE_ERROR, yet the case with the failed PCR mapping expects
        // EFI_NOT_FOUND: there the caller sees a status of the stub's own in place of the
        // firmware's. The failure applies to all calls of the named service, so it also meets the
        // tagged measurement.
        fw().calls().fail_every(c.fail, EFI_DEVICE_ERROR);
        const char data[] = "x";
        bool measured = true;
        EXPECT_EQ(tpm_log_ipl_event(12, reinterpret_cast<uintptr_t>(data), 1, u"x", &measured), c.ipl_status);
        EXPECT_FALSE(measured);
        // Set again, because the first call has just cleared it and the tagged call must be seen
        // to write the flag itself.
        measured = true;
        EXPECT_EQ(tpm_log_tagged_event(reinterpret_cast<uintptr_t>(data), 1, INITRD_ADDON_EVENT_TAG_ID, u"x", &measured),
                  c.tagged_status);
        EXPECT_EQ(measured, c.tagged_status == EFI_SUCCESS);
        EXPECT_EQ(fw().module<Tpm>().events().size(), c.tpm_events);
        EXPECT_EQ(fw().module<CcMeasurement>().events().size(), c.cc_events);
    }
}

// A failed measurement is both returned and logged. The search starts at the function name, so the
// file and line in front of it do not matter.
TEST_F(Measure, AFailedCommandLineMeasurementIsLogged)
{
    fw().module<Tpm>().install();
    fw().calls().fail("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
    bool measured = true;
    EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_DEVICE_ERROR);
    EXPECT_FALSE(measured);
    EXPECT_NE(console().find("@tpm_log_load_options: Unable to add load options (i.e. kernel command) line "
                             "measurement to PCR 12: Device error"),
              std::string::npos);
}

// The TPM's extend rule: the new value is the SHA-256 of the old value followed by the digest of
// the data, not by the data itself. The result therefore depends on the order of the measurements.
fake_firmware::Sha256 extend(const fake_firmware::Sha256& pcr, const void* data, size_t n)
{
    fake_firmware::Sha256 digest = fake_firmware::sha256(data, n);
    return fake_firmware::sha256_parts({{pcr.data(), pcr.size()}, {digest.data(), digest.size()}});
}

// PCR 11 after extending each (name with its NUL, contents) pair in turn.
fake_firmware::Sha256 pcr11_of(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& sections)
{
    // The replay starts from a register of all zero bytes, so the comparison holds just when
    // nothing else was extended into it before.
    fake_firmware::Sha256 pcr{};
    for (const auto& [name, contents] : sections) {
        // The added 1 takes in the NUL that c_str() guarantees. Without it the digest of the name,
        // and every value after it, would differ.
        pcr = extend(pcr, name.c_str(), name.size() + 1);
        pcr = extend(pcr, contents.data(), contents.size());
    }
    return pcr;
}

// The image lists its sections in a different order from the one expected, so measuring in table
// order would fail both the description list and the PCR value. Four of the five sections are
// measured, each by name and then by contents, which gives eight events.
TEST_F(Measure, SectionsInUnifiedOrderWithoutThePcrSignature)
{
    fw().module<Tpm>().install();
    // Table order differs from the unified order; ".pcrsig" is present but not measured.
    fw().images().set_self_image(test_pe::build({
        {".pcrsig", test_pe::bytes("{\"sig\":1}")},
        {".initrd", test_pe::bytes("INITRD")},
        {".cmdline", test_pe::bytes("quiet")},
        {".ovlan", std::vector<uint8_t>(100, 0xCC)},
        {".sbat", test_pe::bytes("sbat,1")},
    }));
    auto* self = fw().images().self_loaded_image();
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    ASSERT_EQ(pe_memory_locate_sections(loaded_image_view(self), unified_sections, sections), EFI_SUCCESS);

    EXPECT_EQ(measure_sections(self, sections), 1);

    const auto& events = fw().module<Tpm>().events();
    std::vector<std::string> descriptions;
    for (const auto& e : events) {
        EXPECT_EQ(e.index, 11u);
        EXPECT_EQ(e.event_type, EV_IPL);
        std::string d;
        // Takes the low byte of each two-byte unit, which is enough for these ASCII names. The
        // closing NUL is kept, so the expected strings need explicit lengths: ".ovlan" is 6
        // characters and 7 with its NUL.
        for (size_t i = 0; i + 1 < e.event.size(); i += 2)
            d += static_cast<char>(e.event[i]);
        descriptions.push_back(d);
    }
    EXPECT_EQ(descriptions, (std::vector<std::string>{std::string(".ovlan\0", 7), std::string(".ovlan\0", 7),
                                                      std::string(".cmdline\0", 9), std::string(".cmdline\0", 9),
                                                      std::string(".initrd\0", 8), std::string(".initrd\0", 8),
                                                      std::string(".sbat\0", 6), std::string(".sbat\0", 6)}));
    ASSERT_EQ(events.size(), 8u);
    // The name is hashed as 8-bit text with its NUL, although the record describes it in two-byte
    // units.
    EXPECT_EQ(events[0].data, test_pe::bytes(std::string(".ovlan\0", 7)));
    // The contents as loaded: the section's memory size from its address in the image.
    EXPECT_EQ(events[1].data, bytes_of(static_cast<const uint8_t*>(self->ImageBase) +
                                           sections[UNIFIED_SECTION_OVLAN].memory_offset,
                                       sections[UNIFIED_SECTION_OVLAN].memory_size));
    // Recomputes the register from the expected pairs, which checks contents and order together.
    // The ".ovlan" contents come from the event because they were compared with the loaded image
    // just above.
    EXPECT_EQ(fw().module<Tpm>().pcr_sha256(11),
              pcr11_of({{".ovlan", events[1].data}, {".cmdline", test_pe::bytes("quiet")},
                        {".initrd", test_pe::bytes("INITRD")}, {".sbat", test_pe::bytes("sbat,1")}}));
}

// The result has three values: -1 when there is no section to measure, 0 when something that
// should have been measured was not, and 1 when everything was. One failed call out of several is
// enough for 0.
TEST_F(Measure, SectionsMeasuredFlag)
{
    pe_section_vector none[_UNIFIED_SECTION_MAX + 1] = {};

    struct Case {
        const char* what;
        bool tpm;
        // Two sections make four calls, a name and then its contents for each, so odd calls
        // measure names and even ones contents: 3 hits the second name and 2 the first contents.
        uint64_t fail_nth;  // HashLogExtendEvent call that fails, 0 for none
        bool with_sections;
        int want;
    } cases[] = {
        {"no section present", true, 0, false, -1},
        {"no TPM", false, 0, true, 0},
        {"every measurement made", true, 0, true, 1},
        {"a name measurement failed", true, 3, true, 0},
        {"a contents measurement failed", true, 2, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fw().images().set_self_image(test_pe::build({{".ovlan", {1, 2}}, {".uname", test_pe::bytes("6.1")}}));
        auto* self = fw().images().self_loaded_image();
        pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
        if (c.with_sections)
            ASSERT_EQ(pe_memory_locate_sections(loaded_image_view(self), unified_sections, sections), EFI_SUCCESS);
        if (c.tpm)
            fw().module<Tpm>().install();
        // Just the call with this number fails, counted from the fresh fixture, so the other
        // measurements can still succeed.
        if (c.fail_nth)
            fw().calls().fail("Tcg2.HashLogExtendEvent", c.fail_nth, EFI_DEVICE_ERROR);
        EXPECT_EQ(measure_sections(self, c.with_sections ? sections : none), c.want);
    }
}

}  // namespace
