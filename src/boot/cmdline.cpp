#include "boot/cmdline.h"

#include "boot/efi-globals.h"
#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/assert.h"
#include "boot/ownership.h"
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

void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                         const pe_section_vector sections[_UNIFIED_SECTION_MAX + 1], PoolPtr<char16_t>* cmdline,
                         int* parameters_measured)
{
    // Only the built-in line for now: the caller's line is not used.
    PoolPtr<char16_t> caller(cmdline->release());

    ByteView builtin = pe_section_view(loaded_image, sections[UNIFIED_SECTION_CMDLINE]);
    if (!builtin.data)
        return;
    cmdline->reset(utf8_to_str16_dup(reinterpret_cast<const char*>(builtin.data), builtin.size));
    cmdline_sanitize(cmdline->get());
}

void cmdline_append_addons(PoolPtr<char16_t>* cmdline, const char16_t* cmdline_addons, int* parameters_measured)
{
    // Not built yet.
}

void cmdline_append_smbios_extra(PoolPtr<char16_t>* cmdline, int* parameters_measured)
{
    // Not built yet.
}

bool confidential_vm_detect()
{
    // Not built yet.
    return false;
}
