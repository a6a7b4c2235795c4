#pragma once
// Scope-bound owners of firmware resources: pool buffers, page ranges, loaded images and
// open files.
// Each frees what it holds when it goes out of scope; release() hands it on explicitly.
// Owners of the stub's own records live with their modules: the addon list
// (boot/addons.h), the initrd slots (boot/initrds.h), the installed devicetree
// (boot/devicetree.h).

#include <stddef.h>

#include "boot/efi-globals.h"
#include "efi/protocols/simple_file_system.h"

template <class T> class PoolPtr {
public:
    explicit PoolPtr(T* p = nullptr) : p_(p) {}
    ~PoolPtr() { reset(); }
    PoolPtr(PoolPtr&& o) : p_(o.release()) {}
    PoolPtr(const PoolPtr&) = delete;
    PoolPtr& operator=(const PoolPtr&) = delete;

    T* get() const { return p_; }
    T* release()
    {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T* p = nullptr)
    {
        if (p_)
            BS->FreePool(p_);
        p_ = p;
    }
    // For a function that returns a new pool buffer through an out-parameter: frees what
    // is held and lends the slot.
    T** out()
    {
        reset();
        return &p_;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_;
};

// A range of firmware pages.
class Pages {
public:
    Pages() = default;
    Pages(EFI_PHYSICAL_ADDRESS addr, size_t n) : addr_(addr), n_(n) {}
    ~Pages() { reset(); }
    Pages(Pages&& o) : addr_(o.addr_), n_(o.n_) { o.n_ = 0; }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    Pages& operator=(Pages&& o)
    {
        reset();
        addr_ = o.addr_;
        n_ = o.n_;
        o.n_ = 0;
        return *this;
    }

    EFI_PHYSICAL_ADDRESS addr() const { return addr_; }
    size_t n_pages() const { return n_; }
    void* ptr() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(addr_)); }
    void reset()
    {
        if (n_ > 0)
            BS->FreePages(addr_, n_);
        n_ = 0;
    }

private:
    EFI_PHYSICAL_ADDRESS addr_ = 0;
    size_t n_ = 0;
};

// An image loaded with LoadImage, unloaded when the owner goes out of scope.
class LoadedImageHandle {
public:
    LoadedImageHandle() = default;
    ~LoadedImageHandle()
    {
        if (handle_)
            BS->UnloadImage(handle_);
    }
    LoadedImageHandle(const LoadedImageHandle&) = delete;
    LoadedImageHandle& operator=(const LoadedImageHandle&) = delete;

    EFI_HANDLE get() const { return handle_; }
    EFI_HANDLE* out() { return &handle_; }

private:
    EFI_HANDLE handle_ = nullptr;
};

// An open file or directory, closed when the owner goes out of scope.
class FileHandle {
public:
    FileHandle() = default;
    ~FileHandle() { reset(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    EFI_FILE_PROTOCOL* get() const { return handle_; }
    EFI_FILE_PROTOCOL* release()
    {
        EFI_FILE_PROTOCOL* h = handle_;
        handle_ = nullptr;
        return h;
    }
    EFI_FILE_PROTOCOL** out()
    {
        reset();
        return &handle_;
    }
    void reset()
    {
        if (handle_)
            handle_->Close(handle_);
        handle_ = nullptr;
    }

private:
    EFI_FILE_PROTOCOL* handle_ = nullptr;
};
