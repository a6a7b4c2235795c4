// The stub's programming invariants: each guarded precondition halts through the
// assertion handler with the text of the broken check, instead of going on with a
// null pointer or a count that does not match its array.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "boot/device-path-util.h"
#include "boot/initrds.h"
#include "boot/kernel-handover.h"
#include "boot/pe.h"
#include "fundamental/string-util-fundamental.h"
#include "stub_fixture.h"

namespace {

using Preconditions = StubTest;

// Each case breaks one precondition, and the called function has to halt with the text of that
// check. Where a null pointer comes with a count, the count is not 0, since those checks allow
// null together with 0.
TEST_F(Preconditions, BrokenInvariantsHalt)
{
    // Static, because the lambdas below capture nothing and can only name variables with static
    // storage. The image bytes just give the calls a view that is not null.
    static const pe_section_header* no_table = nullptr;
    static const uint8_t image[64] = {'M', 'Z'};
    struct Case {
        const char* what;
        std::function<void(EFI_HANDLE)> run;
        // Unescaped, the bars in "table || n_table == 0" would mean alternatives, and the pattern
        // would no longer demand the whole text.
        const char* check;  // the assertion text, as a regular expression
    } cases[] = {
        {"section table absent with a count",
         [](EFI_HANDLE) {
             pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
             pe_locate_sections(no_table, 3, unified_sections, ByteView(image, sizeof(image)), sections);
         },
         "table \\|\\| n_table == 0"},
        {"profile lookup in an absent table with a count",
         [](EFI_HANDLE) {
             pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
             pe_locate_profile_sections(no_table, 2, 0, ByteView(image, sizeof(image)), sections);
         },
         "table \\|\\| n_table == 0"},
        {"addon array absent with a count", [](EFI_HANDLE) { named_addon_free_many(nullptr, 1); }, "addons \\|\\| n == 0"},
        {"initrd views absent with a count",
         [](EFI_HANDLE) {
             Pages pages;
             size_t size;
             combine_initrds(nullptr, 2, &pages, &size);
         },
         "initrds \\|\\| n_initrds == 0"},
        {"no parent image", [](EFI_HANDLE) { ovlan_exec(nullptr, nullptr, iovec{}, iovec{}); }, "parent"},
        {"an initrd view with a length but no base",
         [](EFI_HANDLE self) { ovlan_exec(self, nullptr, iovec{}, iovec{nullptr, 5}); }, "iovec_is_valid\\(initrd\\)"},
        {"no validator context", [](EFI_HANDLE) { validate_payload(nullptr, nullptr, nullptr, 0); }, "ctx"},
        {"no suffix", [](EFI_HANDLE) { endswith_no_case_internal(u"a.efi", nullptr); }, "suffix"},
        {"no device path to print",
         [](EFI_HANDLE) {
             char16_t* text;
             device_path_to_str(nullptr, &text);
         },
         "path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The statement runs in a child process, so its exit does not end the test program.
        // exit_on_halt() has to come before the call, so that the halt ends the child with
        // HALT_EXIT_CODE, the code the predicate waits for.
        EXPECT_EXIT(
            {
                exit_on_halt();
                c.run(image_handle());
            },
            testing::ExitedWithCode(HALT_EXIT_CODE), std::string("korvane-boot: Assertion '") + c.check + "' failed at ");
    }
}

}  // namespace
