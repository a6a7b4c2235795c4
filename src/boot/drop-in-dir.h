#pragma once
// The stub's own drop-in directory, where its addons and sidecar files lie.

#include <stddef.h>

#include "efi/protocols/device_path.h"
#include "efi/protocols/simple_file_system.h"
#include "efi/status.h"

// Its file path, with a boot-counting suffix ("+3", "+3-1") removed from the file name,
// followed by ".extra.d". NULL when the path is not made of file-path nodes only or
// cannot be turned into text.
char16_t* image_extra_dir_path(const EFI_DEVICE_PATH_PROTOCOL* file_path);

// The file names a drop-in directory offers, as a NULL-terminated pool array of pool
// strings, freed with the list.
class DropInNames {
public:
    DropInNames() = default;
    ~DropInNames();
    DropInNames(const DropInNames&) = delete;
    DropInNames& operator=(const DropInNames&) = delete;

    char16_t* const* items() const { return items_; }
    size_t size() const { return n_; }
    // Takes the pool string; the array grows 16 entries at a time.
    void append(char16_t* name);
    // By UCS-2 code unit, case-sensitive, equal names in their order.
    void sort();

private:
    char16_t** items_ = nullptr;
    size_t n_ = 0;
    size_t capacity_ = 0;
};

// Reads the whole directory and keeps, sorted, the names of its regular files that end in
// `suffix` and not in `exclude` (when given; both ignore the case of ASCII letters), do not
// start with ".", hold only ASCII and are shorter than 256 code units. Returns the first
// read failure, *ret then holding what came before it.
EFI_STATUS drop_in_dir_list(EFI_FILE_PROTOCOL* dir, const char16_t* suffix, const char16_t* exclude,
                            DropInNames* ret);
