// Hardware IDs from SMBIOS against name-based UUIDs computed here with OpenSSL's SHA-1,
// the ".hwids" table, the match order, and the ".dtbauto" choice by the chosen record or
// by the firmware's own devicetree.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "boot/hwids.h"
#include "boot/log.h"
#include "boot/ownership.h"
#include "boot/pe.h"
#include "efi/guids.h"
#include "fake_firmware/smbios.h"
#include "fdt_builder.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::SmbiosBuilder;
using test_pe::Section;

// The fields of each CHID, by bit: Manufacturer, Family, ProductName, ProductSku,
// BaseboardManufacturer, BaseboardProduct.
const std::vector<std::pair<int, unsigned>> CHID_MASKS = {
    {3, 0x3F}, {4, 0x0F}, {5, 0x07}, {6, 0x39}, {7, 0x09}, {8, 0x35}, {9, 0x05}, {10, 0x33}, {11, 0x03}, {13, 0x31},
};
// The best match comes first, so a lower index here means a higher rank.
// MatchOrderBeforeRecordOrder relies on that when it compares two indexes instead of two type
// numbers.
const int MATCH_ORDER[] = {3, 6, 8, 10, 4, 5, 7, 9, 11};

// A version-5 UUID (RFC 4122) in namespace 70ffd812-4c7f-4c7d-0000-000000000000 over the
// fields' UTF-16LE text joined by "&", in EFI_GUID byte order.
EFI_GUID independent_chid(const std::vector<std::u16string>& fields, unsigned mask)
{
    // The namespace is hashed in its textual, big-endian byte order, not in the mixed order an
    // EFI_GUID has in memory.
    std::vector<uint8_t> name = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0};
    bool first = true;
    // The bit number is also the index into `fields`, so fields are joined in the order of the
    // vector. Mask 0x09 takes bits 0 and 3, which gives "Acme&SKU1" for ACME.
    for (size_t bit = 0; bit < fields.size(); bit++) {
        if (!(mask & (1u << bit)))
            continue;
        // An empty field that the mask selects still brings its separator: "Acme", "" and "Box0"
        // under mask 0x07 become "Acme&&Box0". Dropping it would give another hash.
        std::u16string text = first ? fields[bit] : u"&" + fields[bit];
        first = false;
        for (char16_t c : text) {
            // The low byte goes first whatever the byte order of the machine running the test.
            name.push_back(static_cast<uint8_t>(c));
            name.push_back(static_cast<uint8_t>(c >> 8));
        }
    }
    uint8_t d[SHA_DIGEST_LENGTH];
    // SHA-1 yields 20 bytes, of which the UUID takes the first 16.
    SHA1(name.data(), name.size(), d);
    // These two bytes carry the UUID's version (5, in the high nibble) and its variant (binary 10
    // in the top bits). That is why the expected texts below have a third group starting with 5
    // and a fourth starting with 8, 9, a or b.
    d[6] = static_cast<uint8_t>((d[6] & 0x0F) | 0x50);
    d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
    EFI_GUID g{};
    // The digest is read as big-endian numbers, so 5b 79 89 62 becomes Data1 = 0x5b798962. A
    // little-endian machine then stores the first three members byte-swapped, as EFI_GUID
    // requires.
    g.Data1 = uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
    g.Data2 = static_cast<uint16_t>(d[4] << 8 | d[5]);
    g.Data3 = static_cast<uint16_t>(d[6] << 8 | d[7]);
    // Data4 is an array of bytes, so it is copied without any swapping.
    for (int i = 0; i < 8; i++)
        g.Data4[i] = d[8 + i];
    return g;
}

// The defaults describe a devicetree record with a zero CHID and no string, so a test names just
// the members it cares about. When both `offset` and `compatible` are set, `offset` wins and the
// string is not stored.
struct Record {
    uint32_t descriptor = HWIDS_DESCRIPTOR_DEVICETREE;
    EFI_GUID chid{};
    std::string compatible;       // placed after the records; "" gives offset 0
    // The type is wider than the 32-bit field it fills, which leaves -1 free to mean "not set"
    // while 0 remains a value a test can ask for.
    int64_t offset = -1;          // a compatible_offset of the test's choosing instead
};

// ".hwids": the records, an end record unless `end` is false, then the strings.
std::vector<uint8_t> hwids_table(const std::vector<Record>& records, bool end = true)
{
    // The end record is simply 28 bytes left at zero. Strings start behind it: at 56 for one
    // record, at 84 for two.
    size_t n = records.size() + (end ? 1 : 0);
    std::vector<uint8_t> b(28 * n);
    for (size_t i = 0; i < records.size(); i++) {
        const Record& r = records[i];
        uint32_t offset = 0;
        if (r.offset >= 0)
            offset = static_cast<uint32_t>(r.offset);
        else if (!r.compatible.empty()) {
            // Offsets count from the start of the table, and the string goes to its current end.
            // With two records named "a" and "b", the offsets are 84 and 86, since each string
            // takes its NUL along.
            offset = static_cast<uint32_t>(b.size());
            b.insert(b.end(), r.compatible.begin(), r.compatible.end());
            b.push_back(0);
        }
        // A record has its descriptor at 0, the CHID at 4 and the compatible offset at 24; bytes
        // 20 to 23 stay zero. The writes come after the string was appended because growing `b`
        // can move its storage, so no pointer into it may be kept across that step.
        test_pe::put<uint32_t>(b, 28 * i, r.descriptor);
        memcpy(b.data() + 28 * i + 4, &r.chid, 16);
        test_pe::put<uint32_t>(b, 28 * i + 24, offset);
    }
    return b;
}

std::string guid_text(const EFI_GUID& g)
{
    // The text form takes 36 characters and a NUL, so it fits.
    char s[40];
    snprintf(s, sizeof s, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
             g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

class Hwids : public StubTest {
protected:
    void publish(const SmbiosBuilder& smbios) { fw().module<fake_firmware::Smbios>().publish(smbios.build()); }

    // The record chid_match chooses, as its index in `table`, or -1.
    int matched(const std::vector<uint8_t>& table)
    {
        // On success `r` points into the table's own bytes, so the distance from its start divided
        // by 28 is the record's index: 28 bytes in means record 1. The table has to stay alive and
        // unchanged until that is computed.
        const hwids_record* r = nullptr;
        // Every failing status becomes -1, so "not found" and "unsupported" look alike here.
        // TableParsing tells them apart by the console text.
        if (chid_match(ByteView(table.data(), table.size()), &r) != EFI_SUCCESS)
            return -1;
        return static_cast<int>((reinterpret_cast<const uint8_t*>(r) - table.data()) / 28);
    }
};

// The order has to follow the bits of CHID_MASKS, because independent_chid picks fields by
// position.
const std::vector<std::u16string> ACME = {u"Acme", u"Family", u"Box", u"SKU1", u"BoardCo", u"Board1"};

TEST_F(Hwids, ChidsAreNameBasedUuidsOverTheSmbiosStrings)
{
    // `smbios` is what the firmware offers and `fields` the text expected after trimming and
    // conversion, with "" for a string that is missing or trimmed to nothing.
    struct Case {
        const char* what;
        SmbiosBuilder smbios;
        std::vector<std::u16string> fields;  // as they are hashed
    } cases[] = {
        {"all six", SmbiosBuilder().system_information("Acme", "Box", "SKU1", "Family").baseboard("BoardCo", "Board1"),
         ACME},
        {"blanks and leading zeros trimmed",
         SmbiosBuilder().system_information("  000Acme  ", "0Box0", " SKU 1 ", "00").baseboard("BoardCo ", " 0"),
         {u"Acme", u"", u"Box0", u"SKU 1", u"BoardCo", u""}},
        {"no baseboard structure", SmbiosBuilder().system_information("Acme", "Box", "SKU1", "Family"),
         {u"Acme", u"Family", u"Box", u"SKU1", u"", u""}},
        {"UTF-8 text", SmbiosBuilder().system_information("\xc3\x84pfel", "Bo\xe2\x82\xacx").baseboard("B", "P"),
         {u"\u00c4pfel", u"", u"Bo\u20acx", u"", u"B", u"P"}},
        // An SMBIOS 2.3 system structure (no SKU, no family) counts as none, even with a
        // full one after it.
        {"a short system structure first",
         SmbiosBuilder()
             .add(1, std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                  {"Acme", "Box"})
             .system_information("Acme", "Box", "SKU1", "Family")
             .baseboard("BoardCo", "Board1"),
         {u"", u"", u"", u"", u"BoardCo", u"Board1"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw().module<fake_firmware::Smbios>().publish(c.smbios.build());
        // The SMBIOS strings are cached between matches, so without this reset a later case would
        // be checked against the strings of an earlier one.
        chid_smbios_cache_reset();
        for (const auto& [type, mask] : CHID_MASKS) {
            SCOPED_TRACE(type);
            // The table holds a single candidate, so a match proves the CHID of this one type.
            // Types whose selected fields are all empty are expected to match too, with a name
            // made of separators alone.
            auto table = hwids_table({{HWIDS_DESCRIPTOR_DEVICETREE, independent_chid(c.fields, mask), "acme,box"}});
            // CHID 13 is computed but never tried.
            EXPECT_EQ(matched(table), type == 13 ? -1 : 0);
        }
    }

    // One value computed with Python's uuid module: uuid.UUID(bytes=sha1(namespace.bytes +
    // "Acme&Family&Box&SKU1&BoardCo&Board1".encode("utf-16-le")).digest()[:16], version=5).
    PoolPtr<char16_t> texts[_CHID_SMBIOS_FIELDS_MAX];
    // `texts` owns the converted strings and `fields` only borrows them, so `texts` has to outlive
    // the call to chid_calculate.
    const char16_t* fields[_CHID_SMBIOS_FIELDS_MAX];
    const char* raw[] = {"Acme", "Family", "Box", "SKU1", "BoardCo", "Board1"};
    for (size_t i = 0; i < _CHID_SMBIOS_FIELDS_MAX; i++) {
        texts[i].reset(chid_smbios_field(raw[i]));
        fields[i] = texts[i].get();
    }
    EFI_GUID chids[CHID_TYPES_MAX];
    chid_calculate(fields, chids);
    // These fixed values do not depend on independent_chid, so a mistake shared by it and the boot
    // code would still show. Type 3 covers all six fields, type 5 just "Acme&Family&Box".
    EXPECT_EQ(guid_text(chids[3]), "5b798962-0812-5e48-9418-ecb07d20f559");
    EXPECT_EQ(guid_text(chids[5]), "f12f5152-6fec-5269-a167-8389b3423d9a");
    // Types without a mask must come out as zero GUIDs. `chids` has no initializer, so
    // chid_calculate has to write those zeros itself.
    for (int unused : {0, 1, 2, 12, 14})
        EXPECT_EQ(chids[unused], EFI_GUID{}) << unused;
}

TEST_F(Hwids, FieldTexts)
{
    // Leading blanks go first, then leading zeros, and trimming does not start over: " 0 x" keeps
    // the blank after the zero and gives " x". At the end blanks are removed but zeros stay, as in
    // "Acme 0".
    struct Case {
        const char* in;
        std::u16string want;
    } cases[] = {
        {nullptr, u""}, {"", u""}, {"  ", u""}, {"000", u""}, {"  000Acme  ", u"Acme"},
        {"Acme 0", u"Acme 0"}, {" 0 x", u" x"}, {"a\xc3\xa9", u"a\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "NULL");
        PoolPtr<char16_t> text(chid_smbios_field(c.in));
        // NULL and blank input must still yield a terminated empty string, since the
        // std::u16string constructor may not be given a null pointer.
        EXPECT_EQ(std::u16string(text.get()), c.want);
    }
}

// Whatever the record order, the most specific CHID wins.
TEST_F(Hwids, MatchOrderBeforeRecordOrder)
{
    publish(SmbiosBuilder().system_information("Acme", "Box", "SKU1", "Family").baseboard("BoardCo", "Board1"));
    for (size_t a = 0; a < std::size(MATCH_ORDER); a++)
        for (size_t b = 0; b < std::size(MATCH_ORDER); b++) {
            // Two records of one type would carry the same CHID, and the ranking could not decide
            // between them. That leaves 72 ordered pairs.
            if (a == b)
                continue;
            int type_a = MATCH_ORDER[a], type_b = MATCH_ORDER[b];
            SCOPED_TRACE(testing::Message() << type_a << " then " << type_b);
            // The lambda's return type is deduced, so the fallback has to be 0u: a plain 0 would
            // be an int and conflict with the unsigned mask.
            auto mask_of = [](int type) {
                for (const auto& [t, m] : CHID_MASKS)
                    if (t == type)
                        return m;
                return 0u;
            };
            auto table = hwids_table({{HWIDS_DESCRIPTOR_DEVICETREE, independent_chid(ACME, mask_of(type_a)), "a"},
                                      {HWIDS_DESCRIPTOR_DEVICETREE, independent_chid(ACME, mask_of(type_b)), "b"}});
            // `a` and `b` are ranks, not types. With a = 1 (type 6) and b = 0 (type 3) the second
            // record wins although it comes later in the table.
            EXPECT_EQ(matched(table), a < b ? 0 : 1);
        }
}

TEST_F(Hwids, TableParsing)
{
    publish(SmbiosBuilder().system_information("Acme", "Box", "SKU1", "Family").baseboard("BoardCo", "Board1"));
    // Mask 0x3F makes this the type 3 CHID of the published machine, while `other` below equals
    // none of its CHIDs.
    const EFI_GUID mine = independent_chid(ACME, 0x3F);
    const EFI_GUID other = efi_guid("00000000-1111-2222-3333-444444444444");
    // The table is taken by value, so the extra byte goes into a copy.
    auto one_byte_more = [](std::vector<uint8_t> b) {
        b.push_back(0);
        return b;
    };
    const std::string NOTICE = "HWID matching failed, no DT blob will be selected.\r\n";
    const std::string UNSUPPORTED = "HWID matching failed, no DT blob will be selected: Unsupported\r\n";
    struct Case {
        const char* what;
        std::vector<uint8_t> table;
        int want;
        std::string message;
    } cases[] = {
        {"a record and the end record", hwids_table({{HWIDS_DESCRIPTOR_DEVICETREE, other}, {.chid = mine}}), 1, ""},
        // A record is looked at only while another record's worth of bytes follows it.
        {"one record ending the section", hwids_table({{.chid = mine}}, false), -1, NOTICE},
        {"one record and a byte", one_byte_more(hwids_table({{.chid = mine}}, false)), 0, ""},
        {"a record after the end record", hwids_table({{.descriptor = HWIDS_DESCRIPTOR_END}, {.chid = mine}}), -1,
         NOTICE},
        {"another descriptor before the match", hwids_table({{.descriptor = 0x2000001C}, {.chid = mine}}), -1,
         UNSUPPORTED},
        {"another descriptor after the end record",
         hwids_table({{.chid = mine}, {.descriptor = HWIDS_DESCRIPTOR_END}, {.descriptor = 7}}), 0, ""},
        {"nothing matches", hwids_table({{.chid = other}}), -1, NOTICE},
        {"empty", {}, -1, NOTICE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw().con_out().clear_capture();
        EXPECT_EQ(matched(c.table), c.want);
        std::string text = console();
        // An empty message demands silence. Otherwise only the end of the output is compared, and
        // the size check has to come first because the subtraction would wrap around on shorter
        // text.
        if (c.message.empty())
            EXPECT_EQ(text, "");
        else
            EXPECT_TRUE(text.size() >= c.message.size() && text.compare(text.size() - c.message.size(),
                                                                          std::string::npos, c.message) == 0)
                << text;
    }
    // The notice is light grey, and counts like any message.
    fw().con_out().clear_capture();
    // The counter is global and the cases above have already raised it, so it is zeroed to count
    // this single notice.
    log_error_count = 0;
    matched(hwids_table({{.chid = other}}));
    ASSERT_FALSE(fw().con_out().runs().empty());
    EXPECT_EQ(fw().con_out().runs()[0].attribute, LOG_ATTR_NOTICE);
    EXPECT_EQ(log_error_count, 1u);
}

// Which ".dtbauto" candidate the section lookup keeps, as the index of its devicetree in
// `candidates`, or -1 when none.
class DtbautoChoice : public Hwids {
protected:
    // Returns -2 if a section was kept whose contents equal none of the candidates, which no test
    // expects. A null `hwids` leaves the ".hwids" section out altogether.
    int chosen(const std::vector<std::vector<uint8_t>>& candidates, const std::vector<uint8_t>* hwids)
    {
        // The leading section takes index 0, so candidate i is PE section i + 1. The message about
        // "PE section 1" below therefore means the first candidate.
        std::vector<Section> sections = {{".ovlan", {1}}};
        for (const auto& c : candidates)
            sections.push_back({".dtbauto", c});
        if (hwids)
            sections.push_back({".hwids", *hwids});
        image_ = test_pe::build(sections);
        pe_section_vector found[_UNIFIED_SECTION_MAX + 1] = {};
        // The lookup has to succeed even when no devicetree is chosen. That outcome shows as a
        // ".dtbauto" entry still of size 0 in the zeroed `found`.
        EXPECT_EQ(pe_memory_locate_sections(ByteView(image_.data(), image_.size()), unified_sections, found),
                  EFI_SUCCESS);
        if (found[UNIFIED_SECTION_DTBAUTO].memory_size == 0)
            return -1;
        ByteView blob(image_.data() + found[UNIFIED_SECTION_DTBAUTO].memory_offset,
                      found[UNIFIED_SECTION_DTBAUTO].memory_size);
        // Candidates are recognized by their bytes, so those in one list must differ. `b` and `b2`
        // share a compatible string, and the extra "second" keeps them apart.
        for (size_t i = 0; i < candidates.size(); i++)
            if (blob.size == candidates[i].size() && memcmp(blob.data, candidates[i].data(), blob.size) == 0)
                return static_cast<int>(i);
        return -2;
    }
    void firmware_devicetree(const std::vector<uint8_t>& blob)
    {
        // The configuration table is given just a pointer, so the blob is copied into the fixture,
        // where it outlives a temporary argument. A second call may move the vector's storage,
        // hence the table is installed anew.
        firmware_dt_ = blob;
        fw().install_configuration_table(EFI_DTB_TABLE_GUID, firmware_dt_.data());
    }

    std::vector<uint8_t> image_;
    std::vector<uint8_t> firmware_dt_;
};

TEST_F(DtbautoChoice, ByTheChosenRecord)
{
    publish(SmbiosBuilder().system_information("Acme", "Box", "SKU1", "Family").baseboard("BoardCo", "Board1"));
    const EFI_GUID mine = independent_chid(ACME, 0x07);
    const auto a = test_fdt::board({"acme,board-a", "acme,soc"}), b = test_fdt::board({"acme,board-b"}),
               b2 = test_fdt::board({"acme,board-b"}, "second");
    std::vector<uint8_t> bad = b;
    // Devicetree header fields are big-endian. This strings size reaches far beyond the blob and
    // makes it invalid, while its compatible string is still that of `b`.
    test_fdt::put_be32(bad, test_fdt::SIZE_DT_STRINGS, 0xFFFFFFF0);
    // The record gets this machine's type 5 CHID, so it matches and the result hangs on its
    // compatible string or offset alone.
    auto record = [&](Record r) {
        r.chid = mine;
        return hwids_table({r});
    };
    // Offsets into ".hwids": one record and the end record take 56 bytes.
    std::vector<uint8_t> unterminated = record({.offset = 56});
    // Zeros follow the section in the image: a reader that went past its end would find the
    // string terminated there.
    const std::string board_b = "acme,board-b";
    // The string's 12 bytes make the table 68 bytes long. Offset 56 is thus inside the section,
    // but the section ends before any NUL.
    unterminated.insert(unterminated.end(), board_b.begin(), board_b.end());
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> candidates;
        std::vector<uint8_t> hwids;
        int want;
        std::string message;
    } cases[] = {
        {"the record's compatible string", {a, b, b2}, record({.compatible = "acme,board-b"}), 1, ""},
        {"only the first string of a candidate counts", {a}, record({.compatible = "acme,soc"}), -1, ""},
        {"a bad blob is reported and passed over", {bad, b}, record({.compatible = "acme,board-b"}), 1,
         "Found bad DT blob in PE section 1"},
        {"compatible offset 0", {a, b}, record({}), -1, ""},
        {"compatible offset outside .hwids", {a, b}, record({.offset = 0x7FFFFFF0}), -1, ""},
        {"compatible offset at the end of .hwids", {a, b}, record({.offset = 56}), -1, ""},
        {"a compatible string without its NUL", {a, b}, unterminated, -1, ""},
        {"a record of another machine", {a, b},
         hwids_table({{.chid = independent_chid(ACME, 0x01), .compatible = "acme,board-b"}}), -1,
         "HWID matching failed, no DT blob will be selected."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw().con_out().clear_capture();
        EXPECT_EQ(chosen(c.candidates, &c.hwids), c.want);
        if (c.message.empty())
            EXPECT_EQ(console(), "");
        else
            EXPECT_NE(console().find(c.message), std::string::npos) << console();
    }

    // No ".hwids": nothing chosen, nothing said.
    fw().con_out().clear_capture();
    // Leaving the section out differs from a table in which nothing matches, which does print the
    // notice.
    EXPECT_EQ(chosen({a, b}, nullptr), -1);
    EXPECT_EQ(console(), "");
}

TEST_F(DtbautoChoice, ByTheFirmwareDevicetree)
{
    const auto a = test_fdt::board({"acme,board-a"}), b = test_fdt::board({"acme,board-b", "acme,soc"}),
               b2 = test_fdt::board({"acme,board-b"}, "second");
    // A ".hwids" that would be an error if it were read.
    const std::vector<uint8_t> broken_hwids = hwids_table({{.descriptor = 0x55}});

    // Only the first compatible strings agree here; "acme,other" and "acme,soc" do not. Both `b`
    // and `b2` fit, and the earlier one is kept.
    firmware_devicetree(test_fdt::board({"acme,board-b", "acme,other"}));
    EXPECT_EQ(chosen({a, b, b2}, &broken_hwids), 1);
    // A firmware devicetree that fits no candidate does not make the lookup fall back to ".hwids",
    // whose bad descriptor would show up on the console.
    EXPECT_EQ(chosen({a}, &broken_hwids), -1);
    EXPECT_EQ(console(), "");

    // A firmware devicetree without a root compatible string: nothing fits.
    firmware_devicetree(test_fdt::Builder().begin_node("").prop_strings("model", {"x"}).end_node().build());
    EXPECT_EQ(chosen({a, b}, &broken_hwids), -1);
    EXPECT_EQ(console(), "");
}

}  // namespace
