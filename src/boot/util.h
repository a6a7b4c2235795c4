#pragma once
// Memory, pool and page allocation, files of the boot partition, and the separators of
// file paths.

#include <stddef.h>
#include <stdint.h>

#include "boot/efi-globals.h"
#include "boot/ownership.h"
#include "efi/memory.h"
#include "efi/protocols/simple_file_system.h"
#include "efi/status.h"

// Copy and fill through the firmware while boot services exist, else byte by byte;
// nothing happens for a NULL pointer or a zero length.
void* mem_copy(void* destination, const void* source, size_t n);
void* mem_fill(void* destination, uint8_t byte, size_t n);

// Loader-data pool memory; a refusal by the firmware halts. Never NULL.
void* xmalloc(size_t size);
// The same for sizes that outside input decides (file contents, archives grown from
// them): NULL when the firmware refuses, for the caller to report.
void* try_malloc(size_t size);
template <class T> T* xnew_array(size_t n)
{
    size_t size;
    if (__builtin_mul_overflow(n, sizeof(T), &size))
        size = SIZE_MAX;
    return static_cast<T*>(xmalloc(size));
}
template <class T> T* xnew_zeroed()
{
    T* p = static_cast<T*>(xmalloc(sizeof(T)));
    mem_fill(p, 0, sizeof(T));
    return p;
}

// Grows a pool array by one element: a new array one longer, the old elements copied
// into it, the value after them, the old array freed.
template <class T> void pool_array_append(T** array, size_t* n, const T& value)
{
    T* grown = xnew_array<T>(*n + 1);
    mem_copy(grown, *array, *n * sizeof(T));
    grown[*n] = value;
    if (*array)
        BS->FreePool(*array);
    *array = grown;
    (*n)++;
}

// AllocatePages; a refusal halts.
Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages, EFI_PHYSICAL_ADDRESS addr);
// Loader-data pages anywhere, aligned to alignment bytes (a power of two; 0 and 1 mean
// no alignment beyond the page).
Pages xmalloc_aligned_pages(size_t n_pages, uint64_t alignment);

// Frees each element up to the first NULL one, then the array; NULL is ignored.
void pool_array_free(void** array);

// In place: '/' becomes '\' and runs of separators collapse to one.
void convert_efi_path(char16_t* path);

// The firmware's configuration table with this GUID, or NULL.
void* find_configuration_table(const EFI_GUID& guid);

// The root directory of the device's file system (EFI_UNSUPPORTED when it has none).
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL** ret_root);
// The directory `path` below root, read-only; EFI_LOAD_ERROR when it is not a directory.
EFI_STATUS open_directory(EFI_FILE_PROTOCOL* root, const char16_t* path, EFI_FILE_PROTOCOL** ret_dir);
// The directory's next entry into *buffer, a record that is reused and grown as the
// firmware asks; at the end of the directory the buffer is freed, *buffer_size set to 0
// and EFI_SUCCESS returned with *buffer NULL. *ret_filled (when given) is the number of
// bytes the firmware wrote: the rest of the buffer may still hold an earlier entry.
EFI_STATUS readdir(EFI_FILE_PROTOCOL* dir, PoolPtr<EFI_FILE_INFO>* buffer, size_t* buffer_size,
                   size_t* ret_filled = nullptr);
// The file's EFI_FILE_INFO in a new pool buffer.
EFI_STATUS get_file_info(EFI_FILE_PROTOCOL* handle, EFI_FILE_INFO** ret);
// The whole file `name` below the directory in a new pool buffer, followed by two (three
// for an odd size) zero bytes that *ret_size does not count. A file larger than max_size
// (at most 16 GiB) is refused before it is read, with EFI_BAD_BUFFER_SIZE; a buffer the
// firmware refuses gives EFI_OUT_OF_RESOURCES.
inline constexpr uint64_t FILE_READ_MAX = 0x400000000;
EFI_STATUS file_read(EFI_FILE_PROTOCOL* dir, const char16_t* name, char** ret_buffer, size_t* ret_size,
                     uint64_t max_size = FILE_READ_MAX);

// Stable insertion sort of an array of pointers: an element moves left past every
// predecessor that compares greater (compare(predecessor, element) > 0).
template <class T> void sort_pointer_array(T** array, size_t n, int (*compare)(const T*, const T*))
{
    for (size_t i = 1; i < n; i++) {
        T* element = array[i];
        size_t k = i;
        for (; k > 0 && compare(array[k - 1], element) > 0; k--)
            array[k] = array[k - 1];
        array[k] = element;
    }
}
