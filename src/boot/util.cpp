/*
 * Wraps boot services for memory, pages, paths and files. Failures take two forms: xmalloc and the
 * page allocators assert, while try_malloc and the file functions report to the caller. The file
 * functions keep handles and buffers in owning objects and release them to the caller only once
 * everything has succeeded, so an early return needs no clean-up code. BS has to be set before any
 * of this is used, except for mem_copy and mem_fill, which fall back to a loop.
 */
#include "boot/util.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "efi/guids.h"
#include "korvane/byte_view.h"

namespace {

// Room for the fixed fields and a 256-unit name: the reported size is rarely needed.
constexpr size_t FILE_INFO_INITIAL_SIZE = offsetof(EFI_FILE_INFO, FileName) + 256 * sizeof(char16_t);

}  // namespace

void* mem_copy(void* destination, const void* source, size_t n)
{
    if (!destination || !source || n == 0)
        return destination;
    if (BS) {
        BS->CopyMem(destination, source, n);
        return destination;
    }
    // The volatile stores keep the compiler from turning the loop into a memcpy call.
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
        // SetMem takes the size before the value, the reverse of this function's order.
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
    // The allocation happens inside ASSERT, so the macro must evaluate its argument in every
    // build; the same holds for the page calls below.
    ASSERT(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
    return p;
}

void* try_malloc(size_t size)
{
    void* p = nullptr;
    return BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS ? p : nullptr;
}

Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages, EFI_PHYSICAL_ADDRESS addr)
{
    // addr goes both ways: for AllocateMaxAddress it is the highest acceptable address on entry,
    // and it holds the address of the pages on return.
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

    // Over-allocates by one alignment unit, then gives back what lies around the aligned part.
    // With 4 KiB pages, 3 pages aligned to 0x10000 make extra 16 and total 19. If the firmware
    // returns 0x5000, aligned is 0x10000, head is 11 and tail is 5, and 11 + 3 + 5 is 19 again.
    size_t extra = alignment / EFI_PAGE_SIZE, total;
    ASSERT(ADD_SAFE(&total, n_pages, extra));
    EFI_PHYSICAL_ADDRESS addr = UINT64_MAX;
    ASSERT(BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, total, &addr) == EFI_SUCCESS);

    EFI_PHYSICAL_ADDRESS aligned = align_up(addr, alignment);
    size_t head = (aligned - addr) / EFI_PAGE_SIZE, tail = extra - head;
    // UEFI allows part of an allocation to be freed, so the returned Pages covers just the aligned
    // middle.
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
    // The array must end in a NULL element, as no count is passed.
    for (void** p = array; *p; p++)
        BS->FreePool(*p);
    BS->FreePool(array);
}

void convert_efi_path(char16_t* path)
{
    char16_t* out = path;
    // out never gets ahead of in, so rewriting in place loses nothing unread. The test looks at
    // the last character written, so mixed separators collapse too: "/EFI//a" becomes "\EFI\a".
    for (const char16_t* in = path; *in; in++) {
        bool separator = *in == u'/' || *in == u'\\';
        if (separator && out > path && out[-1] == u'\\')
            continue;
        *out++ = separator ? u'\\' : *in;
    }
    *out = u'\0';
}

void* find_configuration_table(const EFI_GUID& guid)
{
    for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
        if (ST->ConfigurationTable[i].VendorGuid == guid)
            return ST->ConfigurationTable[i].VendorTable;
    return nullptr;
}

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL** ret_root)
{
    ASSERT(ret_root);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* volume = nullptr;
    EFI_STATUS err = BS->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&volume));
    if (err != EFI_SUCCESS)
        return err;
    return volume->OpenVolume(volume, ret_root);
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL* root, const char16_t* path, EFI_FILE_PROTOCOL** ret_dir)
{
    ASSERT(root);
    ASSERT(ret_dir);
    // dir holds the handle until release, so the refusal of a plain file below does not leave it
    // open.
    FileHandle dir;
    EFI_STATUS err = root->Open(root, dir.out(), path, EFI_FILE_MODE_READ, 0);
    if (err != EFI_SUCCESS)
        return err;
    PoolPtr<EFI_FILE_INFO> info;
    err = get_file_info(dir.get(), info.out());
    if (err != EFI_SUCCESS)
        return err;
    // Open succeeds for plain files as well, so the attribute has to be checked.
    if (!(info.get()->Attribute & EFI_FILE_DIRECTORY))
        return EFI_LOAD_ERROR;
    *ret_dir = dir.release();
    return EFI_SUCCESS;
}

EFI_STATUS readdir(EFI_FILE_PROTOCOL* dir, PoolPtr<EFI_FILE_INFO>* buffer, size_t* buffer_size, size_t* ret_filled)
{
    ASSERT(dir);
    ASSERT(buffer);
    ASSERT(buffer_size);
    // An empty buffer marks a first call, or a call after the end of the directory was reached.
    if (!*buffer) {
        *buffer_size = FILE_INFO_INITIAL_SIZE;
        buffer->reset(static_cast<EFI_FILE_INFO*>(xmalloc(*buffer_size)));
    }
    // size is the capacity on entry and the byte count on return; *buffer_size keeps the capacity
    // for the next call.
    UINTN size = *buffer_size;
    EFI_STATUS err = dir->Read(dir, &size, buffer->get());
    // The firmware has put the needed size in size and has not moved on in the directory, so the
    // second Read gets the same entry.
    if (err == EFI_BUFFER_TOO_SMALL) {
        buffer->reset(static_cast<EFI_FILE_INFO*>(xmalloc(size)));
        *buffer_size = size;
        err = dir->Read(dir, &size, buffer->get());
    }
    if (err != EFI_SUCCESS)
        return err;
    // A successful read of zero bytes is how the firmware reports the end of a directory.
    if (size == 0) {
        buffer->reset();
        *buffer_size = 0;
    }
    if (ret_filled)
        *ret_filled = size;
    return EFI_SUCCESS;
}

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL* handle, EFI_FILE_INFO** ret)
{
    ASSERT(handle);
    ASSERT(ret);
    UINTN size = FILE_INFO_INITIAL_SIZE;
    PoolPtr<EFI_FILE_INFO> info(static_cast<EFI_FILE_INFO*>(xmalloc(size)));
    EFI_STATUS err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info.get());
    // GetInfo has stored the needed size in size; it is tried once more, and a second failure goes
    // to the caller.
    if (err == EFI_BUFFER_TOO_SMALL) {
        info.reset(static_cast<EFI_FILE_INFO*>(xmalloc(size)));
        err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info.get());
    }
    if (err != EFI_SUCCESS)
        return err;
    *ret = info.release();
    return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL* dir, const char16_t* name, char** ret_buffer, size_t* ret_size,
                     uint64_t max_size)
{
    ASSERT(dir);
    ASSERT(name);
    ASSERT(ret_buffer);
    constexpr size_t CHUNK = 0x100000;

    FileHandle file;
    EFI_STATUS err = dir->Open(dir, file.out(), name, EFI_FILE_MODE_READ, 0);
    if (err != EFI_SUCCESS)
        return err;
    PoolPtr<EFI_FILE_INFO> info;
    err = get_file_info(file.get(), info.out());
    if (err != EFI_SUCCESS)
        return err;
    uint64_t size = info.get()->FileSize;
    // Checked before allocating; the fixed limit also keeps size + terminator below from
    // overflowing.
    if (size > FILE_READ_MAX || size > max_size)
        return EFI_BAD_BUFFER_SIZE;

    // Zeros after the data end it as 8-bit text and, at an even offset, as UCS-2.
    size_t terminator = size % 2 ? 3 : 2;
    // For size 5 the zeros fill bytes 5 to 7, so the 16-bit unit at offset 6 is zero; for size 4
    // they fill bytes 4 and 5.
    PoolPtr<char> buffer(static_cast<char*>(try_malloc(size + terminator)));
    if (!buffer)
        return EFI_OUT_OF_RESOURCES;
    size_t done = 0;
    // Reads at most 1 MiB at a time; a file of 2.5 MiB takes three reads when each is filled.
    while (done < size) {
        size_t remaining = size - done;
        UINTN chunk = remaining < CHUNK ? remaining : CHUNK;
        err = file.get()->Read(file.get(), &chunk, buffer.get() + done);
        if (err != EFI_SUCCESS)
            return err;
        // The file ended before its reported size; without this the loop would never finish.
        // *ret_size then gives the bytes actually read.
        if (chunk == 0)
            break;
        // A larger count would make done pass size and put the terminator outside the buffer.
        ASSERT(chunk <= remaining);
        done += chunk;
    }
    mem_fill(buffer.get() + done, 0, terminator);

    *ret_buffer = buffer.release();
    if (ret_size)
        *ret_size = done;
    return EFI_SUCCESS;
}

