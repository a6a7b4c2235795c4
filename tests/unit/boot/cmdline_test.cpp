// The caller's arguments and the profile they select, sanitising, UTF-8 conversion, and
// the rules that settle the line: Secure Boot, ".cmdline", confidential VM, the extras.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/cmdline.h"
#include "boot/efi-string.h"
#include "boot/efivars.h"
#include "boot/ownership.h"
#include "efi/guids.h"
#include "efi/protocols/shell_parameters.h"
#include "fake_firmware/images.h"
#include "fake_firmware/smbios.h"
#include "fake_firmware/tcg2.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::Tpm;
using test_pe::Section;

// An empty line and no line are different results, and the marker text keeps them apart in
// comparisons and failure messages.
struct Parsed {
    std::u16string line;  // "<none>" for no line
    uint32_t profile;
};

using Arguments = StubTest;

// Runs process_arguments and copies its results into plain values, so that the tests need not free
// anything.
Parsed parse(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* li)
{
    // Both outputs start with values no case expects. If process_arguments left either one
    // unwritten, the bad pointer or the 77 would show, even in cases that expect no line and
    // profile 0.
    char16_t* line = reinterpret_cast<char16_t*>(1);
    uint32_t profile = 77;
    process_arguments(image, li, &line, &profile);
    Parsed p{line ? std::u16string(line) : u"<none>", profile};
    // The line is a pool allocation that belongs to the caller. It is freed only now, after the
    // copy above was taken.
    if (line)
        BS->FreePool(line);
    return p;
}

TEST_F(Arguments, FromLoadOptions)
{
    // A profile prefix counts only if its number fits 32 bits and a space or the end follows. So
    // 4294967295 is taken, while 4294967296 and "@1quiet" stay in the line as ordinary text and
    // the profile is 0. A prefix with nothing behind it leaves an empty line here, not a missing
    // one.
    struct Case {
        std::u16string options;  // as LoadOptions, byte for byte
        // UINT32_MAX means the true size of the options. Other values are bytes, not characters: 6
        // bytes are three units, so "cut here" becomes "cut", and 1 byte holds no unit at all.
        uint32_t size_override = UINT32_MAX;
        std::u16string line;
        uint32_t profile;
    } cases[] = {
        {std::u16string(u"@1 quiet\0", 9), UINT32_MAX, u"quiet", 1},
        {std::u16string(u"@1  quiet\0", 10), UINT32_MAX, u"quiet", 1},
        {std::u16string(u"@1quiet\0", 8), UINT32_MAX, u"@1quiet", 0},
        {std::u16string(u"@2\0", 3), UINT32_MAX, u"", 2},
        {std::u16string(u"@4294967295\0", 12), UINT32_MAX, u"", UINT32_MAX},
        {std::u16string(u"@4294967296\0", 12), UINT32_MAX, u"@4294967296", 0},
        {std::u16string(u"@x\0", 3), UINT32_MAX, u"@x", 0},
        {std::u16string(u"a\tb  \0", 6), UINT32_MAX, u"a b", 0},
        {std::u16string(u"\x01raw", 4), UINT32_MAX, u"<none>", 0},
        {std::u16string(u"no terminator"), UINT32_MAX, u"no terminator", 0},
        {std::u16string(u"cut here"), 6, u"cut", 0},          // at most LoadOptionsSize / 2 units
        {std::u16string(u"x\0", 2), 1, u"<none>", 0},         // less than one unit
        {std::u16string(u"first\0second\0", 13), UINT32_MAX, u"first", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.options));
        auto* li = fw().loaded_image();
        // The case is const but LoadOptions is a plain pointer, so the options are copied first.
        // The copy must live until parse() returns.
        std::u16string options = c.options;
        li->LoadOptions = options.data();
        li->LoadOptionsSize = c.size_override != UINT32_MAX ? c.size_override : static_cast<UINT32>(options.size() * 2);
        Parsed p = parse(image_handle(), li);
        EXPECT_EQ(utf8(p.line), utf8(c.line));
        EXPECT_EQ(p.profile, c.profile);
    }
}

// The size is deliberately not 0: a null buffer must be recognised by its pointer, not by its
// length.
TEST_F(Arguments, NoLoadOptionsBufferIsNoLine)
{
    auto* li = fw().loaded_image();
    li->LoadOptions = nullptr;
    li->LoadOptionsSize = 10;
    Parsed p = parse(image_handle(), li);
    EXPECT_EQ(utf8(p.line), "<none>");
    EXPECT_EQ(p.profile, 0u);
}

TEST_F(Arguments, FromTheShell)
{
    // The first argument is the program's own name and never reaches the line; the others are
    // joined with single spaces. Unlike load options, a profile prefix with nothing behind it
    // leaves no line here, not an empty one.
    struct Case {
        std::vector<std::u16string> argv;
        std::u16string line;
        uint32_t profile;
    } cases[] = {
        {{u"stub.efi"}, u"<none>", 0},
        {{u"stub.efi", u"@3", u"a", u"b"}, u"a b", 3},
        {{u"stub.efi", u"@3"}, u"<none>", 3},
        {{u"stub.efi", u"@x", u"y"}, u"@x y", 0},
        {{u"stub.efi", u"@3a"}, u"@3a", 0},
        {{u"stub.efi", u" spaced\t"}, u" spaced\t", 0},  // shell arguments are not sanitised
    };
    for (const auto& c : cases) {
        // These pointers borrow the strings of the case, which outlive the protocol that carries
        // them.
        std::vector<CHAR16*> argv;
        for (const auto& a : c.argv)
            argv.push_back(const_cast<CHAR16*>(a.c_str()));
        EFI_SHELL_PARAMETERS_PROTOCOL shell{argv.data(), argv.size(), nullptr, nullptr, nullptr};
        fw().protocols().add(image_handle(), EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell);
        Parsed p = parse(image_handle(), fw().loaded_image());
        EXPECT_EQ(utf8(p.line), utf8(c.line));
        EXPECT_EQ(p.profile, c.profile);
        // The protocol structure lives on the stack of this round, so it must be gone before the
        // round ends. The checks above are EXPECTs, which do not return early and so cannot skip
        // this step.
        fw().protocols().uninstall(image_handle(), &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell);
    }
}

// Separators at both ends go away, while inside the text each tab or control character becomes one
// space. Runs are not merged: 0x7F and 0x01 between "a" and "z" leave two spaces.
TEST_F(Arguments, Sanitise)
{
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"a\tb  ", u"a b"}, {u"  lead", u"lead"}, {u"a\x7f\x01z", u"a  z"}, {u" \t\n ", u""}, {u"", u""},
        {u"keep  two", u"keep  two"},
    };
    for (const auto& c : cases) {
        std::u16string s = c.in;
        cmdline_sanitize(s.data());
        // The text is shortened in place, but the string object keeps its old length. Reading it
        // through c_str() stops at the new end.
        EXPECT_EQ(utf8(std::u16string(s.c_str())), utf8(c.out));
    }
}

TEST_F(Arguments, Utf8ToUcs2)
{
    // Two bytes C3 A9 give (3 << 6) + 0x29 = 0xE9. In the same way the overlong C1 81 gives (1 <<
    // 6) + 1 = 0x41, "A", while C0 80 gives 0 and is dropped. ED A0 80 would be 0xD800, a
    // surrogate. Some literals are split in two because a hex escape would otherwise swallow a
    // following "b".
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"plain", u"plain"},
        {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
        {"\xe2\x98\xba", u"\u263a"},
        {"a\xf0\x9f\x98\x80" "b", u"ab"},    // outside the basic plane: dropped
        {"a\x80" "b", u"ab"},                // a stray continuation byte is skipped
        {"a\xc3" "bc", u"ac"},              // an invalid sequence is dropped whole, "b" with it
        {"a\xe2\x98", u"a"},                 // cut short at the end
        {"a\xed\xa0\x80" "b", u"ab"},        // a surrogate value
        {"a\xfe\xff" "b", u"ab"},
        {std::string("a\0b", 3), u"a"},      // NUL ends the text
        {"\xc1\x81", u"A"},                  // overlong forms are not rejected
        {"a\xc0\x80" "b", u"ab"},            // but one of NUL would cut the line short
        {"a\xe0\x80\x80" "b", u"ab"},
        {"a\xf8\x88\x80\x80\x80" "b", u"ab"},  // a five-byte form: read, then dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The length is passed along, so the input needs no NUL at its end and may contain one.
        // The result comes from the pool and PoolPtr frees it.
        PoolPtr<char16_t> s(utf8_to_str16_dup(c.in.data(), c.in.size()));
        ASSERT_TRUE(s);
        EXPECT_EQ(utf8(s.get()), utf8(c.out));
    }
    // Without input there is null, not an empty string, so callers must check before they read.
    EXPECT_EQ(utf8_to_str16_dup(nullptr, 3), nullptr);
    EXPECT_EQ(utf8_to_str16_dup("x", 0), nullptr);
}

// The line that settle_command_line leaves, from an image of these sections, the
// selected profile and the caller's line; with the TPM's PCR 12 events.
class Settle : public StubTest {
protected:
    // The table tests call this again for each row on the same fixture object, so the counter has
    // to be reset here; its initialiser runs only once per test.
    void SetUp() override
    {
        StubTest::SetUp();
        fw().module<Tpm>().install();
        parameters_measured = -1;
    }
    void secure_boot(bool on)
    {
        fw().variables().set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_ACCESS_VOLATILE, {on});
    }
    // An Intel TDX guest.
    void confidential_vm()
    {
        // The leaf given with the vendor must reach 0x21, the one that identifies TDX. Bit 31 of
        // ECX in leaf 1 is the flag that says a hypervisor is present.
        fake_cpu::set_vendor("GenuineIntel", 0x21);
        fake_cpu::state().cpuid[{1, 0}] = {0, 0, 1u << 31, 0};
        cpu::CpuidResult tdx{};
        // The signature is spread over EBX, EDX and ECX in that order, not alphabetically. It
        // fills three registers of four bytes, hence the four spaces that bring it to 12
        // characters.
        fake_cpu::set_registers_text(&tdx, &cpu::CpuidResult::ebx, &cpu::CpuidResult::edx, &cpu::CpuidResult::ecx,
                                     "IntelTDX    ");
        fake_cpu::state().cpuid[{0x21, 0}] = tdx;
    }
    // The image has to be in place before its sections can be looked up, and the sections before
    // the line can be settled. A profile of UINT32_MAX selects the base part alone.
    std::string settle(const std::vector<Section>& image, uint32_t profile, const char16_t* caller)
    {
        fw().images().set_self_image(test_pe::build(image));
        auto* li = fw().images().self_loaded_image();
        pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
        EXPECT_EQ(find_sections(li, profile, sections), EFI_SUCCESS);
        // The line is handed over by address, so settle_command_line can keep it, replace it or
        // clear it. Whatever is left at the end is freed with this PoolPtr.
        PoolPtr<char16_t> line(caller ? str16_dup(caller) : nullptr);
        settle_command_line(li, sections, profile, &line, &parameters_measured);
        return line ? utf8(line.get()) : "<none>";
    }
    // The descriptions of the EV_IPL events in PCR 12.
    std::vector<std::string> measured_lines()
    {
        std::vector<std::string> out;
        for (const auto& e : fw().module<Tpm>().events()) {
            EXPECT_EQ(e.index, 12u);
            EXPECT_EQ(e.event_type, EV_IPL);
            EXPECT_EQ(e.data, e.event);  // the line itself, hashed with its NUL
            std::string d;
            // The bound leaves out the closing NUL: "ab" is logged as 6 bytes, so i takes 0 and 2,
            // and 4 + 3 is no longer below 6.
            for (size_t i = 0; i + 3 < e.event.size(); i += 2)
                d += static_cast<char>(e.event[i]);
            out.push_back(d);
        }
        return out;
    }

    // Stays -1 while nothing has been measured, becomes 1 after a successful measurement and 0
    // after a failed one.
    int parameters_measured = -1;
};

// The tab and the outer spaces are there on purpose: the tests expect "built-in line", so the
// image's own line must be sanitised too.
const std::vector<Section> WITH_CMDLINE = {{".ovlan", {1}}, {".cmdline", test_pe::bytes(" built-in\tline ")}};
const std::vector<Section> WITHOUT_CMDLINE = {{".ovlan", {1}}};
// The line only inside the profiles, none in the base part.
const std::vector<Section> CMDLINE_IN_PROFILES = {
    {".ovlan", {1}}, {".profile", test_pe::bytes("ID=0")}, {".cmdline", test_pe::bytes("profile line")}};

// A caller's line that is used gets measured; the image's own line and a refused caller's line
// leave no event in the log.
TEST_F(Settle, DecisionTable)
{
    struct Case {
        const char* what;
        bool secure_boot, confidential;
        const std::vector<Section>* image;
        uint32_t profile;
        const char16_t* caller;
        std::string want;
        bool caller_measured;
    } cases[] = {
        {"no caller's line", false, false, &WITH_CMDLINE, 0, nullptr, "built-in line", false},
        {"an empty caller's line", false, false, &WITH_CMDLINE, 0, u"", "built-in line", false},
        {"no line at all", false, false, &WITHOUT_CMDLINE, 0, nullptr, "<none>", false},
        {"Secure Boot off: the caller's", false, false, &WITH_CMDLINE, 0, u"caller", "caller", true},
        {"Secure Boot off, confidential VM: the caller's", false, true, &WITH_CMDLINE, 0, u"caller", "caller", true},
        {"Secure Boot on, .cmdline: the image's", true, false, &WITH_CMDLINE, 0, u"caller", "built-in line", false},
        {"Secure Boot on, .cmdline, confidential VM", true, true, &WITH_CMDLINE, 0, u"caller", "built-in line",
         false},
        {"Secure Boot on, no .cmdline: the caller's", true, false, &WITHOUT_CMDLINE, 0, u"caller", "caller", true},
        {"Secure Boot on, no .cmdline, confidential VM: none", true, true, &WITHOUT_CMDLINE, 0, u"caller", "<none>",
         false},
        {"Secure Boot on, no line at all", true, false, &WITHOUT_CMDLINE, 0, nullptr, "<none>", false},
        {"Secure Boot on, the profile's .cmdline", true, false, &CMDLINE_IN_PROFILES, 0, u"caller", "profile line",
         false},
        // The base part alone of an image that keeps its line in its profiles is locked too.
        {"Secure Boot on, base part of an image with profile lines", true, false, &CMDLINE_IN_PROFILES, UINT32_MAX,
         u"caller", "<none>", false},
        {"Secure Boot off, base part of an image with profile lines", false, false, &CMDLINE_IN_PROFILES,
         UINT32_MAX, u"caller", "caller", true},
        {"Secure Boot on, base part of an image without any line", true, false, &WITHOUT_CMDLINE, UINT32_MAX,
         u"caller", "caller", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs fresh firmware, or variables, CPUID values and TPM events of the row
        // before would leak into it. The pair runs in this order because gtest has already called
        // SetUp once and will call TearDown once more at the end.
        TearDown();
        SetUp();
        secure_boot(c.secure_boot);
        if (c.confidential)
            confidential_vm();
        EXPECT_EQ(settle(*c.image, c.profile, c.caller), c.want);
        // Settling has to come first, as it produces the events read here. The caller's line is
        // converted only in rows that expect a measurement, so rows with a null line never reach
        // utf8().
        EXPECT_EQ(measured_lines(), c.caller_measured ? std::vector<std::string>{utf8(c.caller)}
                                                      : std::vector<std::string>{});
        EXPECT_EQ(parameters_measured, c.caller_measured ? 1 : -1);
    }
}

TEST_F(Settle, AFailedMeasurementStillUsesTheLine)
{
    // The failure must be armed before the line is settled, and it hits the first measurement.
    fw().calls().fail("Tcg2.HashLogExtendEvent", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(settle(WITH_CMDLINE, 0, u"caller"), "caller");
    // 0 and not -1: a measurement was tried and failed, which must stay distinguishable from none
    // being needed.
    EXPECT_EQ(parameters_measured, 0);
    EXPECT_NE(console().find("Unable to add load options (i.e. kernel command) line measurement to PCR 12"),
              std::string::npos);
}

TEST_F(Settle, AddonAndSmbiosExtras)
{
    const std::string key = SMBIOS_CMDLINE_EXTRA_KEY;
    struct Case {
        const char* what;
        const char16_t* line;
        const char16_t* addons;
        // No value means that no SMBIOS table is published at all, while an empty string publishes
        // the key with nothing behind it. Both must leave the line alone.
        std::optional<std::string> oem;  // the OEM string's value
        std::string want;
        std::vector<std::string> measured;
    } cases[] = {
        {"both appended, each measured", u"base", u" addon\targs ", "  smbios\textra", "base addon args smbios extra",
         {"addon args", "smbios extra"}},
        {"no line: the extra becomes it", nullptr, u"addon", std::nullopt, "addon", {"addon"}},
        {"an empty line: the extra replaces it", u"", nullptr, "x", "x", {"x"}},
        {"separators only: nothing", u"base", u" \t ", " ", "base", {}},
        {"an empty OEM value: nothing", u"base", u"", "", "base", {}},
        {"no OEM string", u"base", nullptr, std::nullopt, "base", {}},
        {"UTF-8 in the OEM value", u"base", nullptr, "caf\xc3\xa9", "base caf\xc3\xa9", {"caf\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Another string stands before the wanted one, so the search has to go past an entry whose
        // key does not match.
        if (c.oem)
            fw().module<fake_firmware::Smbios>().publish(
                fake_firmware::SmbiosBuilder().oem_strings({"other=1", key + "=" + *c.oem}).build());
        PoolPtr<char16_t> line(c.line ? str16_dup(c.line) : nullptr);
        // The addons go first and the SMBIOS extra second, and both the joined line and the list
        // of measurements depend on that order. Each extra is measured alone, in its sanitised
        // form and without the line it is added to.
        cmdline_append_addons(&line, c.addons, &parameters_measured);
        cmdline_append_smbios_extra(&line, &parameters_measured);
        EXPECT_EQ(line ? utf8(line.get()) : "<none>", c.want);
        std::vector<std::string> measured;
        for (const auto& e : fw().module<Tpm>().events()) {
            // Decoded as whole UTF-16 units, unlike measured_lines(), because one case has a
            // character outside ASCII. The last unit is the NUL and is left off.
            std::u16string d(reinterpret_cast<const char16_t*>(e.event.data()), e.event.size() / 2 - 1);
            measured.push_back(utf8(d));
        }
        EXPECT_EQ(measured, c.measured);
        // Extras that are empty after sanitising must not count as measured, so the counter keeps
        // its -1.
        EXPECT_EQ(parameters_measured, c.measured.empty() ? -1 : 1);
    }
}

}  // namespace
