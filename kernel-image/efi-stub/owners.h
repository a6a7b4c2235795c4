#pragma once
// Owners of what a start allocates. A failed start gives back everything it
// took before it calls Exit (the firmware keeps an exited image's pool and
// pages); on the way into the kernel proper each owner hands its memory on
// with release(). Owners live on the stack only: nothing here may need a
// static constructor.
#include <efi/system_table.h>

#include "../decompressor/memory_ops.h"
#include "../shared/setup_data_list.h"
#include "firmware.h"
#include "helpers.h"

// Pages of an allocation of size bytes.
class PagesOwner {
public:
    PagesOwner() = default;
    PagesOwner(const PagesOwner&) = delete;
    PagesOwner& operator=(const PagesOwner&) = delete;
    ~PagesOwner()
    {
        if (address_)
            pages_free(size_, address_);
    }
    void own(EFI_PHYSICAL_ADDRESS address, uint64_t size)
    {
        address_ = address;
        size_ = size;
    }
    EFI_PHYSICAL_ADDRESS address() const { return address_; }
    EFI_PHYSICAL_ADDRESS release()
    {
        EFI_PHYSICAL_ADDRESS at = address_;
        address_ = 0;
        return at;
    }

private:
    EFI_PHYSICAL_ADDRESS address_ = 0;
    uint64_t size_ = 0;
};

// One pool buffer.
template <class T> class PoolOwner {
public:
    PoolOwner() = default;
    PoolOwner(const PoolOwner&) = delete;
    PoolOwner& operator=(const PoolOwner&) = delete;
    ~PoolOwner()
    {
        if (buffer_)
            bs::free_pool(buffer_);
    }
    void own(T* buffer) { buffer_ = buffer; }
    T* get() const { return buffer_; }
    T* release()
    {
        T* p = buffer_;
        buffer_ = nullptr;
        return p;
    }

private:
    T* buffer_ = nullptr;
};

// A pool buffer the start installed as a configuration table: taken out of the
// system table again and freed, its first wipe_bytes cleared first when it
// holds a secret.
class TableOwner {
public:
    TableOwner() = default;
    TableOwner(const TableOwner&) = delete;
    TableOwner& operator=(const TableOwner&) = delete;
    ~TableOwner()
    {
        if (!table_)
            return;
        bs::install_configuration_table(guid_, nullptr);
        if (wipe_bytes_)
            OVLAN_LIBC(memset)(table_, 0, wipe_bytes_);
        bs::free_pool(table_);
    }
    void own(const EFI_GUID* guid, void* table, uint64_t wipe_bytes = 0)
    {
        guid_ = guid;
        table_ = table;
        wipe_bytes_ = wipe_bytes;
    }
    void* release()
    {
        void* p = table_;
        table_ = nullptr;
        return p;
    }

private:
    const EFI_GUID* guid_ = nullptr;
    void* table_ = nullptr;
    uint64_t wipe_bytes_ = 0;
};

// The setup_data records linked behind the end the list had when the owner was
// made: unlinked and freed (each one a pool buffer of the start's).
class SetupDataOwner {
public:
    explicit SetupDataOwner(boot_params* bp) : bp_(bp) { ends_ = setup_data_last(bp, &last_); }
    SetupDataOwner(const SetupDataOwner&) = delete;
    SetupDataOwner& operator=(const SetupDataOwner&) = delete;
    ~SetupDataOwner()
    {
        if (!bp_ || !ends_)
            return;
        uint64_t at = last_ ? last_->next : bp_->hdr.setup_data;
        if (last_)
            last_->next = 0;
        else
            bp_->hdr.setup_data = 0;
        while (at) {
            auto* record = reinterpret_cast<setup_data*>(at);
            at = record->next;
            bs::free_pool(record);
        }
    }
    void release() { bp_ = nullptr; }

private:
    boot_params* bp_;
    setup_data* last_ = nullptr;
    bool ends_ = false;
};
