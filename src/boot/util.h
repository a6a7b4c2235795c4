#pragma once
// Memory, pool and page allocation, and the separators of file paths.

#include <stddef.h>
#include <stdint.h>

#include "boot/efi-globals.h"
#include "boot/ownership.h"
#include "efi/memory.h"

// Copy and fill through the firmware while boot services exist, else byte by byte;
// nothing happens for a NULL pointer or a zero length.
void* mem_copy(void* destination, const void* source, size_t n);
void* mem_fill(void* destination, uint8_t byte, size_t n);

// Loader-data pool memory; a refusal by the firmware halts. Never NULL.
void* xmalloc(size_t size);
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

