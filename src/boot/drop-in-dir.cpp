#include "boot/drop-in-dir.h"

#include "boot/device-path-util.h"
#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/ownership.h"
#include "boot/util.h"

namespace {

// Reads one or more decimal digits at *p whose value fits in 64 bits.
bool skip_number(const char16_t** p)
{
    uint64_t v = 0;
    const char16_t* start = *p;
    for (; **p >= u'0' && **p <= u'9'; (*p)++)
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(**p - u'0'), &v))
            return false;
    return *p > start;
}

// Removes a boot-counting suffix "+TRIES[-DONE]" at the first '+' when it ends the text
// or is followed by '.'.
void strip_boot_counter(char16_t* path)
{
    char16_t* plus = path;
    while (*plus && *plus != u'+')
        plus++;
    if (!*plus)
        return;

    const char16_t* p = plus + 1;
    if (!skip_number(&p))
        return;
    if (*p == u'-') {
        p++;
        if (!skip_number(&p))
            return;
    }
    if (*p != u'\0' && *p != u'.')
        return;
    mem_copy(plus, p, (strlen16(p) + 1) * sizeof(char16_t));
}

}  // namespace

char16_t* image_extra_dir_path(const EFI_DEVICE_PATH_PROTOCOL* file_path)
{
    if (!file_path)
        return nullptr;
    for (const EFI_DEVICE_PATH_PROTOCOL* node = file_path; !device_path_is_end(node);
         node = device_path_next_node(node))
        if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP ||
            device_path_node_length(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL))
            return nullptr;

    char16_t* text = nullptr;
    if (device_path_to_str(file_path, &text) != EFI_SUCCESS || !text)
        return nullptr;
    PoolPtr<char16_t> owned(text);
    convert_efi_path(text);
    strip_boot_counter(text);
    return str16_printf_alloc("%ls.extra.d", text);
}
