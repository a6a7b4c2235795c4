#pragma once
// The stub's own drop-in directory, where its addons and sidecar files lie, and the
// listing of a drop-in directory's files.

#include <stddef.h>

#include "efi/protocols/device_path.h"
#include "efi/protocols/simple_file_system.h"
#include "efi/status.h"

// Its file path, with a boot-counting suffix ("+3", "+3-1") removed from the file name,
// followed by ".extra.d". NULL when the path is not made of file-path nodes only or
// cannot be turned into text.
char16_t* image_extra_dir_path(const EFI_DEVICE_PATH_PROTOCOL* file_path);

// The names of the files a drop-in directory offers, as a pool array of pool copies with
// a NULL entry after the last, freed with the owner.
class DropInNames {
public:
    DropInNames() = default;
    ~DropInNames() { reset(); }
    DropInNames(const DropInNames&) = delete;
    DropInNames& operator=(const DropInNames&) = delete;

    char16_t* const* names() const { return names_; }
    size_t size() const { return n_; }
    void reset();
    // Takes what `from` holds, leaving it empty.
    void take(DropInNames* from);
    // Appends a pool copy of name, growing the array 16 entries at a time.
    void append(const char16_t* name);
    void sort();

private:
    char16_t** names_ = nullptr;
    size_t n_ = 0;
    size_t capacity_ = 0;
};

// Every regular file of the directory whose name does not start with '.', holds only
// ASCII characters, no path separator ('/' or '\') and fewer than 256 of them, ends
// with `match` and does not end with `exclude` (ASCII letters compared without case;
// either may be NULL), sorted by UCS-2 code unit, case-sensitive. The listing order of
// the firmware does not matter. On failure (the status of the directory read) *ret is
// left empty.
EFI_STATUS drop_in_dir_list(EFI_FILE_PROTOCOL* dir, const char16_t* match, const char16_t* exclude,
                            DropInNames* ret);
