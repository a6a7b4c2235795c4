/*
 * Checks the two steps from a command line to an ordered list of sections. parse_options turns
 * arguments into SectionRequests in the order given, each marked with its part: -1 for the base
 * part, or the number of the profile it follows. plan_sections then sorts them within their parts
 * and refuses duplicates. describe() flattens requests to strings, so that a whole list is
 * compared at once and a mismatch prints readably; no file is opened, as paths are only carried
 * along.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace uki {
namespace {

// name@profile=source, source being the path or "text:" and the text.
std::vector<std::string> describe(const std::vector<SectionRequest>& sections)
{
    std::vector<std::string> out;
    // The "text:" prefix tells inline text from a path, which would otherwise look alike:
    // --cmdline a gives "text:a", --cmdline-file a gives "a".
    for (const SectionRequest& s : sections)
        out.push_back(s.name + "@" + std::to_string(s.profile) + "=" + (s.is_inline ? "text:" + s.text : s.path));
    return out;
}

// A value runs from the first '=' to the end, so --initrd=a=b.img names the file a=b.img. An
// option that needs a value takes the next argument whatever it looks like, so --cmdline --initrd
// yields the text "--initrd". --section .profile=p1 opens a new profile just as --profile does.
TEST(ParseOptions, CollectsSectionsWithTheirPart)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"--stub", "s.efi", "-o", "o.efi", "--ovlan", "k.efi", "--cmdline", "quiet splash"},
         {".ovlan@-1=k.efi", ".cmdline@-1=text:quiet splash"}},
        {{"--stub=s.efi", "--output=o.efi", "--initrd=a=b.img", "--cmdline-file", "c.txt"},
         {".initrd@-1=a=b.img", ".cmdline@-1=c.txt"}},
        {{"--stub", "s.efi", "-o", "o.efi", "--section", ".initrd=i.img", "--section=.dtbauto=x=y.dtb"},
         {".initrd@-1=i.img", ".dtbauto@-1=x=y.dtb"}},
        {{"--stub", "s.efi", "-o", "o.efi", "--uname", "u", "--profile", "p0", "--cmdline", "a", "--dtbauto", "d",
          "--section", ".profile=p1", "--initrd", "i"},
         {".uname@-1=u", ".profile@0=p0", ".cmdline@0=text:a", ".dtbauto@0=d", ".profile@1=p1", ".initrd@1=i"}},
        {{"--osrel", "1", "--ucode", "2", "--splash", "3", "--dtb", "4", "--sbat", "5", "--pcrsig", "6", "--pcrpkey",
          "7", "--hwids", "8", "--stub", "s", "-o", "o"},
         {".osrel@-1=1", ".ucode@-1=2", ".splash@-1=3", ".dtb@-1=4", ".sbat@-1=5", ".pcrsig@-1=6", ".pcrpkey@-1=7",
          ".hwids@-1=8"}},
        {{"--stub", "s", "-o", "o", "--cmdline", "--initrd"}, {".cmdline@-1=text:--initrd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Options options;
        std::string error;
        ASSERT_TRUE(parse_options(c.args, &options, &error)) << error;
        // The cases use s or s.efi and o or o.efi, so the first letter is enough to show that the
        // two were not mixed up.
        EXPECT_EQ(options.stub.substr(0, 1), "s");
        EXPECT_EQ(options.output.substr(0, 1), "o");
        EXPECT_EQ(describe(options.sections), c.want);
    }
}

// Parsing succeeds without a stub or an output, so a caller has to look at help before it uses the
// other fields.
TEST(ParseOptions, HelpNeedsNothingElse)
{
    Options options;
    std::string error;
    ASSERT_TRUE(parse_options({"--ovlan", "x", "--help"}, &options, &error));
    EXPECT_TRUE(options.help);
}

TEST(ParseOptions, NamesTheWrongArgument)
{
    // Messages are compared whole. A second output is reported as '-o' even when it was spelled
    // --output, and an empty value after '=' counts as missing, both for --initrd= and in
    // --section .initrd=.
    struct Case {
        std::vector<std::string> args;
        const char* want;
    } cases[] = {
        {{"-o", "o"}, "no stub given (--stub FILE, or --addon)"},
        {{"--addon", "--stub", "s", "-o", "o", "--cmdline", "x"}, "--addon builds an image without a stub: drop --stub"},
        {{"--addon", "--cmdline", "x"}, "no output file given (-o FILE)"},
        {{"--addon", "-o", "o"}, "an addon needs at least one section"},
        {{"--addon=1", "-o", "o", "--cmdline", "x"}, "option '--addon' takes no value"},
        {{"--addon", "-o", "o", "--cmdline", "x", "--ovlan", "k"},
         "an addon carries no .ovlan section (only .cmdline, .initrd, .ucode, .dtb, .dtbauto, .hwids, .uname and "
         ".sbat)"},
        {{"--addon", "-o", "o", "--profile", "p", "--cmdline", "x"},
         "an addon carries no .profile section (only .cmdline, .initrd, .ucode, .dtb, .dtbauto, .hwids, .uname and "
         ".sbat)"},
        {{"--stub", "s"}, "no output file given (-o FILE)"},
        {{"--stub", "s", "-o", "o", "extra"}, "unexpected argument 'extra'"},
        {{"--stub", "s", "-o", "o", "--kernel", "k"}, "unknown option '--kernel'"},
        {{"--stub", "s", "-o", "o", "--cmdline-file=c", "--profile"}, "option '--profile' needs a value"},
        {{"--stub", "s", "-o", "o", "--initrd="}, "option '--initrd' needs a value"},
        {{"--stub", "s", "--stub", "t", "-o", "o"}, "option '--stub' given twice"},
        {{"--stub", "s", "-o", "o", "--output", "p"}, "option '-o' given twice"},
        {{"--stub", "s", "-o", "o", "--section", ".initrd"}, "--section wants NAME=FILE, not '.initrd'"},
        {{"--stub", "s", "-o", "o", "--section", ".initrd="}, "--section wants NAME=FILE, not '.initrd='"},
        {{"--stub", "s", "-o", "o", "--section", ".text=t"}, "unknown section '.text' in --section .text=t"},
        {{"--stub", "s", "-o", "o", "--section", "initrd=t"}, "unknown section 'initrd' in --section initrd=t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Options options;
        std::string error;
        EXPECT_FALSE(parse_options(c.args, &options, &error));
        EXPECT_EQ(error, c.want);
    }
}

// A request for a file: the text is empty and is_inline false. Without a third argument it belongs
// to the base part.
SectionRequest file(const char* name, const char* path, int profile = -1)
{
    return {name, path, {}, false, profile};
}

// Parts stay in order, the base part first, and each profile begins with its .profile section.
// Within a part the kinds have a fixed order, so .ovlan moves ahead of .cmdline although it was
// given later. Sections of the same kind keep their given order: d1 before d2, d3 before d4.
TEST(PlanSections, OrdersAsTheStubReadsItsTable)
{
    std::vector<SectionRequest> requests = {
        file(".hwids", "h"),         file(".dtbauto", "d1"),   file(".cmdline", "c"),
        file(".dtbauto", "d2"),      file(".ovlan", "k"),      file(".pcrpkey", "pk"),
        file(".profile", "p0", 0),   file(".initrd", "i0", 0), file(".ovlan", "k0", 0),
        file(".profile", "p1", 1),   file(".dtbauto", "d3", 1), file(".dtbauto", "d4", 1),
        file(".cmdline", "c1", 1),
    };
    std::vector<SectionRequest> plan;
    std::string error;
    ASSERT_TRUE(plan_sections(requests, &plan, &error)) << error;
    std::vector<std::string> want = {
        ".ovlan@-1=k",    ".cmdline@-1=c",  ".pcrpkey@-1=pk", ".dtbauto@-1=d1", ".dtbauto@-1=d2",
        ".hwids@-1=h",    ".profile@0=p0",  ".ovlan@0=k0",    ".initrd@0=i0",   ".profile@1=p1",
        ".cmdline@1=c1",  ".dtbauto@1=d3",  ".dtbauto@1=d4",
    };
    EXPECT_EQ(describe(plan), want);
}

// The limit applies per part, so an .initrd in the base part and another in profile 0 are both
// accepted. .dtbauto may repeat within one part. The message names the later source first, and
// calls inline text "the .cmdline text" since it has no path.
TEST(PlanSections, RefusesASecondCopyInOnePart)
{
    struct Case {
        std::vector<SectionRequest> requests;
        const char* want;  // empty: accepted
    } cases[] = {
        {{file(".initrd", "a"), file(".ovlan", "k"), file(".initrd", "b")},
         "duplicate section .initrd in the base part: 'b' after 'a' (only one is allowed)"},
        {{file(".cmdline", "c"), {".cmdline", {}, "quiet", true, -1}},
         "duplicate section .cmdline in the base part: the .cmdline text after 'c' (only one is allowed)"},
        {{file(".profile", "p", 0), file(".uname", "u1", 0), file(".uname", "u2", 0)},
         "duplicate section .uname in profile 0: 'u2' after 'u1' (only one is allowed)"},
        {{file(".initrd", "a"), file(".profile", "p", 0), file(".initrd", "b", 0)}, ""},
        {{file(".dtbauto", "a"), file(".dtbauto", "b"), file(".dtbauto", "c")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        std::vector<SectionRequest> plan;
        std::string error;
        // An empty want makes the right side true, so success is expected exactly where no message
        // is; the next check then also requires that error stayed empty.
        EXPECT_EQ(plan_sections(c.requests, &plan, &error), *c.want == 0);
        EXPECT_EQ(error, c.want);
    }
}

} // namespace
} // namespace uki
