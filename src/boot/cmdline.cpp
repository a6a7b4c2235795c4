#include "boot/cmdline.h"

#include "boot/assert.h"
#include "boot/confidential-vm.h"
#include "boot/efi-globals.h"
#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/measure.h"
#include "boot/ownership.h"
#include "boot/secure-boot.h"
#include "boot/smbios.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "efi/protocols/shell_parameters.h"

namespace {

constexpr bool is_separator(char16_t c)
{
    return c <= 0x20 || c == 0x7F;
}

// Decimal digits at *p, up to UINT32_MAX; *p ends after them.
bool parse_profile_number(const char16_t** p, uint32_t* ret)
{
    if (**p < u'0' || **p > u'9')
        return false;
    uint32_t v = 0;
    for (; **p >= u'0' && **p <= u'9'; (*p)++)
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint32_t>(**p - u'0'), &v))
            return false;
    *ret = v;
    return true;
}

// The shell's arguments from `first` on, joined with single spaces; NULL when none.
char16_t* join_arguments(const EFI_SHELL_PARAMETERS_PROTOCOL* shell, size_t first)
{
    if (first >= shell->Argc)
        return nullptr;
    char16_t* line = str16_dup(shell->Argv[first]);
    for (size_t i = first + 1; i < shell->Argc; i++) {
        char16_t* joined = str16_printf_alloc("%ls %ls", line, shell->Argv[i]);
        BS->FreePool(line);
        line = joined;
    }
    return line;
}

}  // namespace

bool parse_profile_from_argument(const char16_t* arg, uint32_t* ret_profile)
{
    ASSERT(arg);
    if (arg[0] != u'@')
        return false;
    const char16_t* p = arg + 1;
    uint32_t profile;
    if (!parse_profile_number(&p, &profile) || *p != u'\0')
        return false;
    *ret_profile = profile;
    return true;
}

bool parse_profile_from_cmdline(char16_t** cmdline, uint32_t* ret_profile)
{
    ASSERT(cmdline && *cmdline);
    if ((*cmdline)[0] != u'@')
        return false;
    const char16_t* p = *cmdline + 1;
    uint32_t profile;
    if (!parse_profile_number(&p, &profile))
        return false;
    if (*p == u' ')
        p++;
    else if (*p != u'\0')
        return false;

    char16_t* rest = str16_dup(p);
    BS->FreePool(*cmdline);
    *cmdline = rest;
    *ret_profile = profile;
    return true;
}

void cmdline_sanitize(char16_t* cmdline)
{
    if (!cmdline)
        return;
    const char16_t* in = cmdline;
    while (*in && is_separator(*in))
        in++;
    char16_t* out = cmdline;
    char16_t* end = cmdline;  // after the last unit that was not a separator
    for (; *in; in++) {
        bool separator = is_separator(*in);
        *out++ = separator ? u' ' : *in;
        if (!separator)
            end = out;
    }
    *end = u'\0';
}

void process_arguments(EFI_HANDLE image, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char16_t** ret_cmdline,
                       uint32_t* ret_profile)
{
    ASSERT(image);
    ASSERT(loaded_image);
    *ret_cmdline = nullptr;
    *ret_profile = 0;

    EFI_SHELL_PARAMETERS_PROTOCOL* shell = nullptr;
    if (BS->HandleProtocol(image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, reinterpret_cast<void**>(&shell)) ==
            EFI_SUCCESS &&
        shell) {
        if (shell->Argc <= 1)
            return;
        size_t first = 1;
        if (shell->Argv[1][0] == u'@' && parse_profile_from_argument(shell->Argv[1], ret_profile))
            first = 2;
        *ret_cmdline = join_arguments(shell, first);
        return;
    }

    const auto* options = static_cast<const char16_t*>(loaded_image->LoadOptions);
    if (!options || loaded_image->LoadOptionsSize < sizeof(char16_t) || options[0] < 0x20)
        return;
    char16_t* line = str16_dup_n(options, loaded_image->LoadOptionsSize / sizeof(char16_t));
    if (line[0] == u'@')
        parse_profile_from_cmdline(&line, ret_profile);
    cmdline_sanitize(line);
    *ret_cmdline = line;
}

namespace {

// Whether the image carries a ".cmdline" in any of its parts, profiles included.
bool image_carries_cmdline(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image)
{
    static const char* const names[] = {".cmdline", nullptr};
    ByteView image = loaded_image_view(loaded_image);
    const pe_section_header* table;
    size_t n;
    if (!image.data || !pe_section_table_from_base(image, &table, &n))
        return false;
    pe_section_vector found[2] = {};
    pe_locate_sections(table, n, names, image, found);
    return found[0].memory_size > 0;
}

// Under Secure Boot: whether the image's own line rules out the caller's. The base part
// alone (profile UINT32_MAX) is no profile the image was built to boot, so a ".cmdline"
// that the image keeps only in its profiles locks it too.
bool builtin_cmdline_locks(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                           const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1], uint32_t profile)
{
    if (sections[UNIFIED_SECTION_CMDLINE].memory_size > 0)
        return true;
    return profile == UINT32_MAX && image_carries_cmdline(loaded_image);
}

void use_builtin_cmdline(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                         const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1], PoolPtr<char16_t>* cmdline)
{
    ByteView builtin = pe_section_view(loaded_image, sections[UNIFIED_SECTION_CMDLINE]);
    cmdline->reset(builtin.data ? utf8_to_str16_dup(reinterpret_cast<const char*>(builtin.data), builtin.size)
                                : nullptr);
    cmdline_sanitize(cmdline->get());
}

// Sanitises the extra (a pool string, consumed), then, unless nothing is left of it,
// measures it into PCR 12 and appends it to the line with one space between. A failed
// measurement is logged by the measurement; the text is used all the same, and only the
// flag records it.
void append_extra(PoolPtr<char16_t>* cmdline, char16_t* pool_extra, int* parameters_measured)
{
    PoolPtr<char16_t> extra(pool_extra);
    cmdline_sanitize(extra.get());
    if (!extra || extra.get()[0] == u'\0')
        return;

    bool measured;
    tpm_log_load_options(extra.get(), &measured);
    combine_measured_flag(parameters_measured, measured);

    if (cmdline->get() && cmdline->get()[0] != u'\0')
        cmdline->reset(str16_printf_alloc("%ls %ls", cmdline->get(), extra.get()));
    else
        cmdline->reset(extra.release());
}

}  // namespace

void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                         const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1], uint32_t profile,
                         PoolPtr<char16_t>* cmdline, int* parameters_measured)
{
    PoolPtr<char16_t> caller(cmdline->release());
    if (caller && caller.get()[0] != u'\0') {
        bool use_caller = !secure_boot_is_enabled() ||
                          (!builtin_cmdline_locks(loaded_image, sections, profile) && !confidential_vm_detect());
        if (use_caller) {
            bool measured;
            tpm_log_load_options(caller.get(), &measured);
            combine_measured_flag(parameters_measured, measured);
            cmdline->reset(caller.release());
            return;
        }
    }
    // No caller's line, an empty one, or one that may not be used. ".cmdline" is not
    // measured here: the image's sections are measured into PCR 11.
    use_builtin_cmdline(loaded_image, sections, cmdline);
}

void cmdline_append_addons(PoolPtr<char16_t>* cmdline, const char16_t* cmdline_addons, int* parameters_measured)
{
    if (!cmdline_addons || cmdline_addons[0] == u'\0')
        return;
    append_extra(cmdline, str16_dup(cmdline_addons), parameters_measured);
}

void cmdline_append_smbios_extra(PoolPtr<char16_t>* cmdline, int* parameters_measured)
{
    const char* extra = smbios_find_oem_string(SMBIOS_CMDLINE_EXTRA_KEY);
    if (!extra)
        return;
    append_extra(cmdline, utf8_to_str16_dup(extra, strlen8(extra)), parameters_measured);
}
