#include "boot/util.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "korvane/byte_view.h"

void* mem_copy(void* destination, const void* source, size_t n)
{
    if (!destination || !source || n == 0)
        return destination;
    if (BS) {
        BS->CopyMem(destination, source, n);
        return destination;
    }
    auto* d = static_cast<volatile uint8_t*>(destination);
    auto* s = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < n; i++)
        d[i] = s[i];
    return destination;
}

void* mem_fill(void* destination, uint8_t byte, size_t n)
{
    if (!destination || n == 0)
        return destination;
    if (BS) {
        BS->SetMem(destination, n, byte);
        return destination;
    }
    auto* d = static_cast<volatile uint8_t*>(destination);
    for (size_t i = 0; i < n; i++)
        d[i] = byte;
    return destination;
}

void* xmalloc(size_t size)
{
    void* p = nullptr;
    ASSERT(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
    return p;
}

Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages, EFI_PHYSICAL_ADDRESS addr)
{
    ASSERT(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
    return Pages(addr, n_pages);
}

Pages xmalloc_aligned_pages(size_t n_pages, uint64_t alignment)
{
    // Block devices commonly report an IoAlign of 0 or 1 for "no requirement".
    if (alignment <= 1)
        alignment = EFI_PAGE_SIZE;
    ASSERT(ISPOWEROF2(alignment));

    if (alignment <= EFI_PAGE_SIZE)
        return xmalloc_pages(AllocateMaxAddress, EfiLoaderData, n_pages, UINT64_MAX);

    size_t extra = alignment / EFI_PAGE_SIZE, total;
    ASSERT(ADD_SAFE(&total, n_pages, extra));
    EFI_PHYSICAL_ADDRESS addr = UINT64_MAX;
    ASSERT(BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, total, &addr) == EFI_SUCCESS);

    EFI_PHYSICAL_ADDRESS aligned = align_up(addr, alignment);
    size_t head = (aligned - addr) / EFI_PAGE_SIZE, tail = extra - head;
    if (head > 0)
        ASSERT(BS->FreePages(addr, head) == EFI_SUCCESS);
    if (tail > 0)
        ASSERT(BS->FreePages(aligned + n_pages * EFI_PAGE_SIZE, tail) == EFI_SUCCESS);
    return Pages(aligned, n_pages);
}

void pool_array_free(void** array)
{
    if (!array)
        return;
    for (void** p = array; *p; p++)
        BS->FreePool(*p);
    BS->FreePool(array);
}

void convert_efi_path(char16_t* path)
{
    char16_t* out = path;
    for (const char16_t* in = path; *in; in++) {
        bool separator = *in == u'/' || *in == u'\\';
        if (separator && out > path && out[-1] == u'\\')
            continue;
        *out++ = separator ? u'\\' : *in;
    }
    *out = u'\0';
}
