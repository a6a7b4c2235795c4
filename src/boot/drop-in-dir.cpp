#include "boot/drop-in-dir.h"

#include "boot/assert.h"
#include "boot/device-path-util.h"
#include "boot/efi-printf.h"
#include "boot/efi-string.h"
#include "boot/ownership.h"
#include "boot/log.h"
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

void DropInNames::reset()
{
    pool_array_free(reinterpret_cast<void**>(names_));
    names_ = nullptr;
    n_ = capacity_ = 0;
}

void DropInNames::take(DropInNames* from)
{
    reset();
    names_ = from->names_;
    n_ = from->n_;
    capacity_ = from->capacity_;
    from->names_ = nullptr;
    from->n_ = from->capacity_ = 0;
}

void DropInNames::append(const char16_t* name)
{
    // Room for the new name and the NULL after it.
    if (capacity_ < n_ + 2) {
        size_t capacity;
        ASSERT(ADD_SAFE(&capacity, n_, 16u));
        char16_t** grown = xnew_array<char16_t*>(capacity);
        mem_copy(grown, names_, n_ * sizeof(char16_t*));
        if (names_)
            BS->FreePool(names_);
        names_ = grown;
        capacity_ = capacity;
    }
    names_[n_++] = str16_dup(name);
    names_[n_] = nullptr;
}

void DropInNames::sort()
{
    sort_pointer_array<char16_t>(names_, n_, [](const char16_t* a, const char16_t* b) { return str16_compare(a, b); });
}

namespace {

// Names of this many code units or more are not drop-ins.
constexpr size_t DROP_IN_NAME_MAX = 256;
// A count beyond which the name array's size would no longer fit.
constexpr size_t DROP_IN_COUNT_MAX = 0x7FFFFFFFFFFFFFEF;

// entry_size: the bytes of the record the firmware filled.
bool is_drop_in(const EFI_FILE_INFO* entry, size_t entry_size, const char16_t* match, const char16_t* exclude)
{
    if (entry_size <= offsetof(EFI_FILE_INFO, FileName) || entry->Attribute & EFI_FILE_DIRECTORY)
        return false;
    // The name lies within the record the firmware filled, NUL included.
    size_t units = (entry_size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(char16_t);
    size_t length = strnlen16(entry->FileName, units);
    if (length == units || length >= DROP_IN_NAME_MAX || entry->FileName[0] == u'.')
        return false;
    // A name with a path separator is not one of this directory's: it would lead the file
    // out of the archive's directory, or to another file on the volume.
    for (size_t i = 0; i < length; i++)
        if (entry->FileName[i] > 0x7F || entry->FileName[i] == u'/' || entry->FileName[i] == u'\\')
            return false;
    if (match && !endswith_no_case_internal(entry->FileName, match))
        return false;
    return !exclude || !endswith_no_case_internal(entry->FileName, exclude);
}

}  // namespace

EFI_STATUS drop_in_dir_list(EFI_FILE_PROTOCOL* dir, const char16_t* match, const char16_t* exclude,
                            DropInNames* ret)
{
    ASSERT(dir);
    ASSERT(ret);
    ret->reset();

    DropInNames names;
    PoolPtr<EFI_FILE_INFO> entry;
    size_t buffer_size = 0, filled = 0;
    for (;;) {
        EFI_STATUS err = readdir(dir, &entry, &buffer_size, &filled);
        if (err != EFI_SUCCESS)
            return err;
        if (!entry)
            break;
        if (!is_drop_in(entry.get(), filled, match, exclude))
            continue;
        if (names.size() > DROP_IN_COUNT_MAX)
            return log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
        names.append(entry.get()->FileName);
    }
    names.sort();
    ret->take(&names);
    return EFI_SUCCESS;
}
