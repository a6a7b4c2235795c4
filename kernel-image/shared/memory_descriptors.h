#pragma once
// The descriptors of an EFI memory map, for a range-for:
//     for (const EFI_MEMORY_DESCRIPTOR& d : memory_descriptors(map, map_size, desc_size))
// They lie desc_size bytes apart, which firmware may make larger than the
// structure; a stride below the structure's size gives no descriptor at all,
// as none could be read whole. A stride need not keep them aligned: each is
// read as a copy.
#include <stdint.h>

#include <bootproto/boot_params.h>
#include <efi/memory.h>

#include "boot_params_fields.h"

class memory_descriptors {
public:
    class iterator {
    public:
        iterator(uint64_t at, uint64_t stride) : at_(at), stride_(stride) {}
        EFI_MEMORY_DESCRIPTOR operator*() const
        {
            EFI_MEMORY_DESCRIPTOR d;
            __builtin_memcpy(&d, reinterpret_cast<const void*>(at_), sizeof d);
            return d;
        }
        iterator& operator++()
        {
            at_ += stride_;
            return *this;
        }
        bool operator!=(const iterator& other) const { return at_ != other.at_; }

    private:
        uint64_t at_;
        uint64_t stride_;
    };

    memory_descriptors(uint64_t map, uint64_t map_size, uint64_t desc_size)
        : map_(map), stride_(desc_size), count_(desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) ? map_size / desc_size : 0)
    {
    }
    // The final map that efi_info of a boot-parameter block describes.
    explicit memory_descriptors(const efi_info& info)
        : memory_descriptors(join_address(info.map_lo, info.map_hi), info.map_size, info.desc_size)
    {
    }

    iterator begin() const { return {map_, stride_}; }
    iterator end() const { return {map_ + count_ * stride_, stride_}; }
    uint64_t size() const { return count_; }

private:
    uint64_t map_;
    uint64_t stride_;
    uint64_t count_;
};
