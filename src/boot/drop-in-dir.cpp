#include "boot/drop-in-dir.h"

#include "boot/assert.h"
#include "boot/device-path-util.h"
#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/ownership.h"
#include "boot/util.h"
#include "fundamental/string-util-fundamental.h"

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

constexpr size_t NAME_MAX = 255;

bool name_accepted(const EFI_FILE_INFO* info, size_t entry_size, const char16_t* suffix, const char16_t* exclude)
{
    if (entry_size <= offsetof(EFI_FILE_INFO, FileName) || info->Attribute & EFI_FILE_DIRECTORY)
        return false;
    // The name must end inside the entry the firmware filled.
    size_t room = (entry_size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(char16_t);
    size_t length = strnlen16(info->FileName, room);
    if (length == room || length > NAME_MAX || info->FileName[0] == u'.')
        return false;
    for (size_t i = 0; i < length; i++)
        if (info->FileName[i] >= 0x80)
            return false;
    return endswith_no_case_internal(info->FileName, suffix) &&
           !(exclude && endswith_no_case_internal(info->FileName, exclude));
}

}  // namespace

DropInNames::~DropInNames()
{
    pool_array_free(reinterpret_cast<void**>(items_));
}

void DropInNames::append(char16_t* name)
{
    if (capacity_ < n_ + 2) {
        size_t capacity;
        ASSERT(ADD_SAFE(&capacity, n_, 16));
        char16_t** grown = xnew_array<char16_t*>(capacity);
        mem_copy(grown, items_, n_ * sizeof(char16_t*));
        if (items_)
            BS->FreePool(items_);
        items_ = grown;
        capacity_ = capacity;
    }
    items_[n_++] = name;
    items_[n_] = nullptr;
}

void DropInNames::sort()
{
    if (n_ > 0)
        sort_pointer_array(items_, n_, str16_compare);
}

EFI_STATUS drop_in_dir_list(EFI_FILE_PROTOCOL* dir, const char16_t* suffix, const char16_t* exclude,
                            DropInNames* ret)
{
    ASSERT(dir);
    ASSERT(suffix);
    ASSERT(ret);
    PoolPtr<EFI_FILE_INFO> entry;
    size_t entry_size = 0;
    for (;;) {
        EFI_STATUS err = readdir(dir, &entry, &entry_size);
        if (err != EFI_SUCCESS)
            return err;
        if (!entry)
            break;
        if (name_accepted(entry.get(), entry_size, suffix, exclude))
            ret->append(str16_dup(entry.get()->FileName));
    }
    ret->sort();
    return EFI_SUCCESS;
}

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
