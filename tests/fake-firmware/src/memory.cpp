/*
 * Emulates UEFI memory services on real mappings placed at the physical addresses they stand for,
 * so a physical address can be used directly as a pointer. Two maps describe the state: extents_
 * covers the address space page by page for the memory map, and allocations_ holds what is live,
 * keyed by start address. An allocation runs through place(), record() and assign(), in that
 * order, and is then unpoisoned and filled; a free undoes this and moves the range to quarantine.
 * Bad frees are noted as text and, with leaks, come out through collect_findings().
 */
#include "fake_firmware/memory.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <stdexcept>

#include "fake_firmware/calls.h"

namespace fake_firmware {

namespace {

constexpr uint64_t kPage = EFI_PAGE_SIZE;
// Fills the slack behind a pool buffer, where free_pool() looks for bytes that changed. An overrun
// that happens to write this same value goes unnoticed by that check.
constexpr uint8_t kCanary = 0xCB;
constexpr uint64_t kDefaultAttributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

// The mapping must land exactly at start, because addresses are used as pointers without
// translation. MAP_FIXED_NOREPLACE makes the call fail if something is already there, where plain
// MAP_FIXED would replace it.
bool map_bank(EFI_PHYSICAL_ADDRESS start, uint64_t bytes) {
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(start));
    void* got = mmap(want, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED)
        return false;
    if (got != want) {  // a kernel without MAP_FIXED_NOREPLACE treats the address as a hint
        munmap(got, bytes);
        return false;
    }
    return true;
}

std::string hex(uint64_t v) {
    char buf[24];
    snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

bool valid_allocation_type(UINT32 type) {
    if (type >= 0x70000000)
        return true;  // OEM and OS-vendor types
    // The excluded types describe memory that is free or specially managed, not something a caller
    // can allocate as. Values from EfiMaxMemoryType up to 0x6FFFFFFF are refused as well.
    return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
           type != EfiUnacceptedMemoryType;
}

// Whether n bytes all hold the canary, a page of it at a time.
bool intact_canary(const uint8_t* p, uint64_t n) {
    static const std::vector<uint8_t> page(kPage, kCanary);
    // For 5000 bytes this compares 4096 and then the remaining 904.
    for (uint64_t at = 0; at < n; at += kPage)
        if (memcmp(p + at, page.data(), std::min(kPage, n - at)) != 0)
            return false;
    return true;
}

bool all_zero(const void* p, uint64_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (uint64_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

void* host(EFI_PHYSICAL_ADDRESS a) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(a));
}

const char* kind_service(AllocationKind k) {
    return k == AllocationKind::Pool ? "AllocatePool" : k == AllocationKind::Pages ? "AllocatePages" : "firmware";
}

std::string describe(const Allocation& a) {
    return std::string(kind_service(a.kind)) + "(" + memory_type_name(a.type) + ", " +
           (a.kind == AllocationKind::Pool ? std::to_string(a.size) + " bytes" : std::to_string(a.size / kPage) + " pages") +
           ") at " + hex(a.address) + " from " + describe_address(a.caller);
}

}  // namespace

std::string memory_type_name(UINT32 type) {
    static const char* const names[] = {
        "EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData", "EfiBootServicesCode", "EfiBootServicesData",
        "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
        "EfiACPIReclaimMemory", "EfiACPIMemoryNVS", "EfiMemoryMappedIO", "EfiMemoryMappedIOPortSpace", "EfiPalCode",
        "EfiPersistentMemory", "EfiUnacceptedMemoryType",
    };
    if (type < sizeof(names) / sizeof(names[0]))
        return names[type];
    return "type " + hex(type);
}

// Maps the main bank and the extra ones, then enters each as one free extent. The destructor does
// not run when a constructor throws, so a failure halfway has to unmap the earlier banks itself.
Memory::Memory(const MemoryOptions& options) : options_(options) {
    if (options_.descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || options_.descriptor_size % 8)
        throw std::invalid_argument("descriptor size must be a multiple of 8 of at least 40 bytes");
    // Rounds up to whole pages: 5000 bytes become 8192.
    uint64_t size = (options_.size + kPage - 1) & ~(kPage - 1);
    EFI_PHYSICAL_ADDRESS base = options_.base;
    if (base == 0) {
        // With no base given, the first of three slots that is still unoccupied is taken. They lie
        // 1 GiB apart, hence the size limit; a larger bank needs an explicit base.
        for (EFI_PHYSICAL_ADDRESS candidate : {0x40000000ull, 0x80000000ull, 0xC0000000ull}) {
            if (size <= 0x40000000ull && map_bank(candidate, size)) {
                base = candidate;
                break;
            }
        }
        if (base == 0)
            throw std::runtime_error("fake firmware: no free slot for the RAM bank (more than three fakes alive?)");
    } else if (!map_bank(base, size)) {
        throw std::runtime_error("fake firmware: cannot map RAM at " + hex(base) + ": " + strerror(errno));
    }
    banks_.push_back({base, size});
    for (const auto& [start, bytes] : options_.extra_banks) {
        uint64_t b = (bytes + kPage - 1) & ~(kPage - 1);
        if (start % kPage || !map_bank(start, b)) {
            for (const auto& [s, n] : banks_)
                munmap(host(s), n);
            throw std::runtime_error("fake firmware: cannot map RAM bank at " + hex(start));
        }
        banks_.push_back({start, b});
    }
    for (const auto& [start, bytes] : banks_)
        extents_[start] = Extent{bytes / kPage, EfiConventionalMemory, kDefaultAttributes, 0, true, true, false};
}

Memory::~Memory() {
    // The sanitizer's record of the range outlives the mapping: clear it for the next fake.
    if (poisoned_end_ > poisoned_start_)
        ASAN_UNPOISON_MEMORY_REGION(host(poisoned_start_), poisoned_end_ - poisoned_start_);
    for (const auto& [start, bytes] : banks_)
        munmap(host(start), bytes);
}

// Under the address sanitizer (the fuzz build) the slack behind each pool buffer and every
// freed range are poisoned, so a read or write past the end of a pool buffer or into freed
// memory is reported where it happens, not only when the buffer is freed. Without the
// sanitizer these are no-ops.
void Memory::poison(EFI_PHYSICAL_ADDRESS start, uint64_t bytes) {
    if (bytes == 0)
        return;
    ASAN_POISON_MEMORY_REGION(host(start), bytes);
    // Keeps one interval that spans everything ever poisoned. It may include ranges that are in
    // use again, which does no harm, as the destructor only uses it to clear the whole span.
    if (poisoned_end_ == poisoned_start_) {
        poisoned_start_ = start;
        poisoned_end_ = start + bytes;
    } else {
        poisoned_start_ = std::min(poisoned_start_, start);
        poisoned_end_ = std::max(poisoned_end_, start + bytes);
    }
}

void Memory::unpoison(EFI_PHYSICAL_ADDRESS start, uint64_t bytes) {
    ASAN_UNPOISON_MEMORY_REGION(host(start), bytes);
}

// Makes address the start of an extent, so a range can be changed without touching its neighbours.
// Splitting 16 pages at 0x40000000 at address 0x40004000 leaves 4 pages and a new extent of 12. An
// address on an existing border or outside every extent changes nothing. The address must be page
// aligned, because the page counts are rounded down.
void Memory::split_at(EFI_PHYSICAL_ADDRESS address) {
    auto it = extents_.upper_bound(address);
    if (it == extents_.begin())
        return;
    --it;
    uint64_t start = it->first;
    uint64_t end = start + it->second.pages * kPage;
    if (address <= start || address >= end)
        return;
    Extent tail = it->second;
    it->second.pages = (address - start) / kPage;
    tail.pages = (end - address) / kPage;
    extents_[address] = tail;
}

// Walks the extents from the one that holds start, with at marking how far the range is covered. A
// hole shows up as an extent that begins beyond at. The range may cross several free extents,
// quarantined ones included.
bool Memory::range_free(EFI_PHYSICAL_ADDRESS start, uint64_t pages) const {
    EFI_PHYSICAL_ADDRESS end = start + pages * kPage;
    EFI_PHYSICAL_ADDRESS at = start;
    auto it = extents_.upper_bound(start);
    if (it == extents_.begin())
        return false;
    --it;
    for (; it != extents_.end() && at < end; ++it) {
        if (it->first > at || !is_free(it->second))
            return false;
        at = it->first + it->second.pages * kPage;
    }
    return at >= end;
}

// Expects a range already found free, since it overwrites whatever type is there. The two splits
// must come first; without them the loop would miss the start or retag pages past the end.
void Memory::assign(EFI_PHYSICAL_ADDRESS start, uint64_t pages, UINT32 type, uint64_t allocation) {
    split_at(start);
    split_at(start + pages * kPage);
    for (auto it = extents_.find(start); it != extents_.end() && it->first < start + pages * kPage; ++it) {
        it->second.type = type;
        it->second.allocation = allocation;
        it->second.quarantined = false;
    }
    // The key changes with each change of the map, so a key fetched earlier can be recognised as
    // outdated.
    map_key_++;
}

// Gives pages back as conventional memory but marks them quarantined, which puts them last in line
// for reuse.
void Memory::release(EFI_PHYSICAL_ADDRESS start, uint64_t pages) {
    split_at(start);
    split_at(start + pages * kPage);
    for (auto it = extents_.find(start); it != extents_.end() && it->first < start + pages * kPage; ++it) {
        it->second.type = EfiConventionalMemory;
        it->second.allocation = 0;
        it->second.quarantined = true;
    }
    merge_free();
    map_key_++;
}

void Memory::merge_free() {
    for (auto it = extents_.begin(); it != extents_.end();) {
        auto next = std::next(it);
        if (next == extents_.end())
            break;
        Extent& a = it->second;
        const Extent& b = next->second;
        // Fresh and quarantined memory must not be joined, or the mark would be lost for one of
        // them. After a merge the iterator stays, so the grown extent is compared with its next
        // neighbour too.
        if (it->first + a.pages * kPage == next->first && is_free(a) && is_free(b) && a.type == b.type &&
            a.attribute == b.attribute && a.quarantined == b.quarantined) {
            a.pages += b.pages;
            extents_.erase(next);
        } else {
            it = next;
        }
    }
}

// Searches from the highest extent down and returns the top end of the first one that is large
// enough. The limit is the last byte address allowed, not the first one forbidden.
std::optional<EFI_PHYSICAL_ADDRESS> Memory::find_top_down(uint64_t pages, EFI_PHYSICAL_ADDRESS limit,
                                                          bool use_quarantine) const {
    for (auto it = extents_.rbegin(); it != extents_.rend(); ++it) {
        const Extent& e = it->second;
        if (!is_free(e) || (e.quarantined && !use_quarantine) || e.attribute & EFI_MEMORY_SP)
            continue;
        EFI_PHYSICAL_ADDRESS start = it->first;
        EFI_PHYSICAL_ADDRESS end = start + e.pages * kPage;  // exclusive
        // A limit of 0x40005FFF gives an end of 0x40006000, while 0x40005000 gives 0x40005000,
        // because a partly allowed page does not count. The largest value means no limit and is
        // tested first, as adding 1 would wrap to 0.
        if (limit != UINT64_MAX && end > limit + 1)
            end = (limit + 1) & ~(kPage - 1);
        // Clipping can move the end below the start, where the unsigned subtraction would wrap, so
        // that is checked first.
        if (end <= start || (end - start) / kPage < pages)
            continue;
        return end - pages * kPage;
    }
    return std::nullopt;
}

// Only chooses an address; nothing is reserved until assign() runs. For AllocateAddress the
// address is input, and the sum is checked for wrapping around before the range is looked up.
EFI_STATUS Memory::place(UINT32 allocate_type, uint64_t pages, EFI_PHYSICAL_ADDRESS* address) {
    if (allocate_type == AllocateAddress) {
        if (*address % kPage)
            return EFI_NOT_FOUND;
        if (*address + pages * kPage < *address || !range_free(*address, pages))
            return EFI_NOT_FOUND;
        return EFI_SUCCESS;
    }
    EFI_PHYSICAL_ADDRESS limit = allocate_type == AllocateMaxAddress ? *address : UINT64_MAX;
    // Freed pages are used again only when no fresh ones fit. That keeps them poisoned for longer
    // and lets a late access or double free still be told apart from a use of new memory.
    auto found = find_top_down(pages, limit, false);
    if (!found)
        found = find_top_down(pages, limit, true);
    if (!found)
        return allocate_type == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    *address = *found;
    return EFI_SUCCESS;
}

// Ids grow with each allocation, which is what live() sorts by. An entry at the same address is
// overwritten.
Allocation& Memory::record(AllocationKind kind, UINT32 type, EFI_PHYSICAL_ADDRESS address, uint64_t size,
                           const void* caller) {
    Allocation a{next_id_++, kind, type, address, size, caller, false};
    return allocations_[address] = a;
}

EFI_STATUS Memory::allocate_pages(UINT32 allocate_type, UINT32 memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory,
                                  const void* caller) {
    if (!memory || allocate_type >= MaxAllocateType || !valid_allocation_type(memory_type))
        return EFI_INVALID_PARAMETER;
    if (pages == 0 || pages > (1ull << 52))
        return allocate_type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    // Lets a test make large requests fail on purpose; the refusals are counted separately from
    // real exhaustion.
    if (pages * kPage >= refuse_from_) {
        refused_++;
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_PHYSICAL_ADDRESS address = *memory;
    EFI_STATUS err = place(allocate_type, pages, &address);
    if (err != EFI_SUCCESS)
        return err;
    Allocation& a = record(AllocationKind::Pages, memory_type, address, pages * kPage, caller);
    assign(address, pages, memory_type, a.id);
    // Must come before the fill, as the range may still be poisoned from an earlier free and the
    // sanitizer would report the write.
    unpoison(address, pages * kPage);
    memset(host(address), options_.fill, pages * kPage);
    *memory = address;
    return EFI_SUCCESS;
}

// Every pool buffer gets pages of its own and starts on a page boundary, so the rest of its last
// page can serve as guard space.
EFI_STATUS Memory::allocate_pool(UINT32 memory_type, UINTN size, VOID** buffer, const void* caller) {
    if (!buffer || !valid_allocation_type(memory_type))
        return EFI_INVALID_PARAMETER;
    if (size > (1ull << 40))
        return EFI_OUT_OF_RESOURCES;
    if (size >= refuse_from_) {
        refused_++;
        return EFI_OUT_OF_RESOURCES;
    }
    // The extra 16 bytes guarantee that much slack: 4080 bytes fit in one page, 4081 need two, and
    // a size of 0 still takes one. free_pool() repeats this formula, and the two must stay the
    // same.
    uint64_t pages = (size + 16 + kPage - 1) / kPage;
    EFI_PHYSICAL_ADDRESS address = 0;
    EFI_STATUS err = place(AllocateAnyPages, pages, &address);
    if (err != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    Allocation& a = record(AllocationKind::Pool, memory_type, address, size, caller);
    assign(address, pages, memory_type, a.id);
    unpoison(address, pages * kPage);
    memset(host(address), options_.fill, size);
    // The canary has to be written before the slack is poisoned on the next line.
    memset(host(address + size), kCanary, pages * kPage - size);
    poison(address + size, pages * kPage - size);
    *buffer = host(address);
    return EFI_SUCCESS;
}

void Memory::note_bad_free(const std::string& message) {
    bad_frees_.push_back(message);
}

// Has to run before the range is poisoned or reused, because it reads the contents to note whether
// the buffer was all zeros at that moment.
void Memory::remember_free(const Allocation& a, const void* freed_by) {
    freed_.push_back(FreedBuffer{a.kind, a.type, a.address, a.size, all_zero(host(a.address), a.size), a.caller, freed_by});
}

// A buffer that was overrun is still freed and the call succeeds; the damage only becomes a
// finding. A pointer that is not the start of a live pool buffer changes nothing but is described
// as closely as possible.
EFI_STATUS Memory::free_pool(VOID* buffer, const void* caller) {
    EFI_PHYSICAL_ADDRESS address = reinterpret_cast<uintptr_t>(buffer);
    if (!buffer) {
        note_bad_free("FreePool(NULL) from " + describe_address(caller));
        return EFI_INVALID_PARAMETER;
    }
    auto it = allocations_.find(address);
    if (it == allocations_.end() || it->second.kind != AllocationKind::Pool) {
        std::string what;
        // Live allocations are looked at before the history, because an address that was freed
        // once may belong to a newer buffer now.
        if (const Allocation* inside = find(buffer))
            what = inside->kind == AllocationKind::Pool ? "a pointer into " + describe(*inside) : describe(*inside);
        else if (std::any_of(freed_.rbegin(), freed_.rend(), [&](const FreedBuffer& f) { return f.address == address; }))
            what = "a buffer that was already freed (double free)";
        else
            what = "a pointer the firmware never allocated";
        note_bad_free("FreePool(" + hex(address) + ") from " + describe_address(caller) + " frees " + what);
        return EFI_INVALID_PARAMETER;
    }
    // A copy, since the map entry is erased before the last use.
    Allocation a = it->second;
    uint64_t pages = (a.size + 16 + kPage - 1) / kPage;
    unpoison(a.address + a.size, pages * kPage - a.size);
    const uint8_t* slack = static_cast<const uint8_t*>(host(a.address + a.size));
    uint64_t slack_size = pages * kPage - a.size;
    if (!intact_canary(slack, slack_size)) {
        uint64_t i = 0;
        // Ends within the slack, because intact_canary() has just found a differing byte. For a
        // 100-byte buffer with the first change at slack[4], the message names byte 104.
        while (slack[i] == kCanary)
            i++;
        note_bad_free("pool buffer " + describe(a) + " was written past its end (byte " + std::to_string(a.size + i) +
                      "), found when freed from " + describe_address(caller));
    }
    remember_free(a, caller);
    allocations_.erase(it);
    release(a.address, pages);
    poison(a.address, pages * kPage);
    return EFI_SUCCESS;
}

// Accepts any page range inside one AllocatePages allocation and keeps what remains on either side
// as live allocations.
EFI_STATUS Memory::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages, const void* caller) {
    std::string call = "FreePages(" + hex(memory) + ", " + std::to_string(pages) + ") from " + describe_address(caller);
    if (memory % kPage || pages == 0) {
        note_bad_free(call + ": not a page-aligned range");
        return EFI_INVALID_PARAMETER;
    }
    const Allocation* a = find(host(memory));
    if (!a) {
        // Any address within an earlier freed range counts, not only its start, since pages can be
        // freed piecemeal.
        bool was_freed = std::any_of(freed_.rbegin(), freed_.rend(), [&](const FreedBuffer& f) {
            return memory >= f.address && memory < f.address + f.size;
        });
        note_bad_free(call + (was_freed ? " frees pages that were already freed (double free)"
                                        : " frees pages the firmware never allocated"));
        return EFI_NOT_FOUND;
    }
    if (a->kind != AllocationKind::Pages) {
        note_bad_free(call + " frees " + describe(*a));
        return EFI_NOT_FOUND;
    }
    uint64_t end = memory + pages * kPage;
    // The first test catches a page count so large that the end wraps around. A range may not run
    // over into a neighbouring allocation, even if that one is live too.
    if (end < memory || end > a->address + a->size) {
        note_bad_free(call + " frees more than " + describe(*a));
        return EFI_NOT_FOUND;
    }
    // A partial free is carried out either way; the strict option merely adds a finding for it.
    if ((memory != a->address || end != a->address + a->size) && options_.strict_page_frees)
        note_bad_free(call + " frees part of " + describe(*a));

    // Copied because a points into the map entry erased next. Freeing 2 pages at 0x40003000 from 8
    // pages at 0x40000000 leaves a head of 3 pages and a tail of 3 pages at 0x40005000. The head
    // keeps the old id and the tail gets a new one; both keep the original caller for leak
    // reports.
    Allocation whole = *a;
    allocations_.erase(whole.address);
    Allocation part = whole;
    part.address = memory;
    part.size = pages * kPage;
    remember_free(part, caller);
    if (memory > whole.address) {
        Allocation head = whole;
        head.size = memory - whole.address;
        allocations_[head.address] = head;
    }
    if (end < whole.address + whole.size) {
        Allocation tail = whole;
        tail.id = next_id_++;
        tail.address = end;
        tail.size = whole.address + whole.size - end;
        allocations_[tail.address] = tail;
    }
    release(memory, pages);
    poison(memory, pages * kPage);
    return EFI_SUCCESS;
}

// For memory the fake cannot do without; use firmware_try_allocate() where running out is an
// ordinary result.
void* Memory::firmware_allocate(UINT32 memory_type, uint64_t bytes) {
    void* p = firmware_try_allocate(memory_type, bytes);
    if (!p)
        throw std::runtime_error("fake firmware: out of memory for its own tables");
    return p;
}

// Returns zeroed whole pages and ignores refuse_from_, so a test that makes requests fail does not
// break the fake's own tables. Such blocks are left out of live() and thus of the leak findings.
void* Memory::firmware_try_allocate(UINT32 memory_type, uint64_t bytes) {
    // Divides before rounding, so a huge byte count cannot wrap around to a small number of pages.
    uint64_t pages = bytes / kPage + (bytes % kPage != 0);
    if (pages == 0)
        pages = 1;
    EFI_PHYSICAL_ADDRESS address = 0;
    if (place(AllocateAnyPages, pages, &address) != EFI_SUCCESS)
        return nullptr;
    Allocation& a = record(AllocationKind::Firmware, memory_type, address, pages * kPage, nullptr);
    assign(address, pages, memory_type, a.id);
    unpoison(address, pages * kPage);
    memset(host(address), 0, pages * kPage);
    return host(address);
}

// A pointer that is not the start of a live firmware block is ignored, so owners need not check
// for null. These frees are not added to the history that was_wiped() reads.
void Memory::firmware_free(const void* p) {
    auto it = allocations_.find(reinterpret_cast<uintptr_t>(p));
    if (it == allocations_.end() || it->second.kind != AllocationKind::Firmware)
        return;
    Allocation a = it->second;
    allocations_.erase(it);
    release(a.address, a.size / kPage);
    poison(a.address, a.size);
}

// Inside a RAM bank this retags free pages; elsewhere it adds an extent that appears in the memory
// map but has no mapping behind it, so it must not be accessed. All checks come before the first
// change, so a rejected region leaves the map as it was.
void Memory::add_region(const Region& region) {
    if (region.start % kPage || region.pages == 0)
        throw std::invalid_argument("memory region must be page aligned and not empty");
    EFI_PHYSICAL_ADDRESS end = region.start + region.pages * kPage;
    bool inside = false;
    for (const auto& [start, bytes] : banks_) {
        // Both ranges exclude their end, so a region that merely touches a bank counts as outside
        // it.
        if (region.start < start + bytes && end > start) {
            if (region.start < start || end > start + bytes)
                throw std::invalid_argument("memory region straddles the edge of a RAM bank");
            inside = true;
        }
    }
    if (inside) {
        if (!range_free(region.start, region.pages))
            throw std::invalid_argument("memory region overlaps memory already in use");
        split_at(region.start);
        split_at(end);
        unpoison(region.start, region.pages * kPage);
        for (auto it = extents_.find(region.start); it != extents_.end() && it->first < end; ++it) {
            it->second.type = region.type;
            it->second.attribute = region.attribute;
            // Special-purpose memory stays conventional in the map but is not given out.
            it->second.allocatable = region.type == EfiConventionalMemory && !(region.attribute & EFI_MEMORY_SP);
        }
    } else {
        for (auto it = extents_.begin(); it != extents_.end(); ++it)
            if (it->first < end && region.start < it->first + it->second.pages * kPage)
                throw std::invalid_argument("memory region overlaps another region");
        extents_[region.start] = Extent{region.pages, region.type, region.attribute, 0, false, false, false};
    }
    map_key_++;
}

// Marks an allocation as passed to someone else, so it is not reported as a leak. Any pointer into
// it will do, and an empty pool buffer counts as one byte so that its own address is found.
void Memory::hand_over(const void* p) {
    auto it = allocations_.upper_bound(reinterpret_cast<uintptr_t>(p));
    if (it == allocations_.begin())
        throw std::invalid_argument("hand_over: no allocation holds this pointer");
    --it;
    if (reinterpret_cast<uintptr_t>(p) >= it->first + std::max<uint64_t>(it->second.size, 1))
        throw std::invalid_argument("hand_over: no allocation holds this pointer");
    it->second.handed_over = true;
}

void Memory::hand_over_range(EFI_PHYSICAL_ADDRESS start, uint64_t bytes) {
    // A partial overlap is enough to mark the whole allocation.
    for (auto& [address, a] : allocations_)
        if (address < start + bytes && start < address + std::max<uint64_t>(a.size, 1))
            a.handed_over = true;
}

std::vector<Allocation> Memory::live() const {
    std::vector<Allocation> out;
    for (const auto& [address, a] : allocations_)
        if (a.kind != AllocationKind::Firmware)
            out.push_back(a);
    // The map is ordered by address, and top-down placement makes that differ from the order of
    // allocation, which the ids restore.
    std::sort(out.begin(), out.end(), [](const Allocation& x, const Allocation& y) { return x.id < y.id; });
    return out;
}

std::optional<bool> Memory::was_wiped(const void* p) const {
    // Searched from the newest entry back, as an address can have been freed more than once. Only
    // the exact start address of a freed range matches; otherwise there is no answer rather than
    // false.
    for (auto it = freed_.rbegin(); it != freed_.rend(); ++it)
        if (it->address == reinterpret_cast<uintptr_t>(p))
            return it->all_zero;
    return std::nullopt;
}

// Finds the allocation that contains p, not just one that starts there: the candidate is the last
// one starting at or below p. A pointer into the slack of a pool buffer belongs to none.
const Allocation* Memory::find(const void* p) const {
    EFI_PHYSICAL_ADDRESS address = reinterpret_cast<uintptr_t>(p);
    auto it = allocations_.upper_bound(address);
    if (it == allocations_.begin())
        return nullptr;
    --it;
    const Allocation& a = it->second;
    uint64_t span = a.kind == AllocationKind::Pool ? std::max<uint64_t>(a.size, 1) : a.size;
    return address < a.address + span ? &a : nullptr;
}

// Neighbouring extents are joined where type and attributes agree, even if they belong to
// different allocations: 1 and 3 adjacent pages of EfiLoaderData make one descriptor of 4. The
// runtime attribute is added here and not stored in the extents.
std::vector<EFI_MEMORY_DESCRIPTOR> Memory::memory_map() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    for (const auto& [start, e] : extents_) {
        uint64_t attribute = e.attribute;
        if (e.type == EfiRuntimeServicesCode || e.type == EfiRuntimeServicesData)
            attribute |= EFI_MEMORY_RUNTIME;
        if (!out.empty()) {
            EFI_MEMORY_DESCRIPTOR& last = out.back();
            if (last.Type == e.type && last.Attribute == attribute &&
                last.PhysicalStart + last.NumberOfPages * kPage == start) {
                last.NumberOfPages += e.pages;
                continue;
            }
        }
        out.push_back(EFI_MEMORY_DESCRIPTOR{e.type, start, 0, e.pages, attribute});
    }
    return out;
}

// The usual two-call pattern: a buffer that is too small gets the needed size back, along with the
// descriptor size and version. The key is written only on success, as it belongs to a map the
// caller has received.
EFI_STATUS Memory::get_memory_map(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key, UINTN* descriptor_size,
                                  UINT32* descriptor_version) const {
    if (!map_size)
        return EFI_INVALID_PARAMETER;
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = memory_map();
    // Entries are spaced by the configured size, which may exceed the structure: 10 descriptors at
    // 48 bytes need 480. Callers must step by the returned size.
    UINTN need = descriptors.size() * options_.descriptor_size;
    if (descriptor_size)
        *descriptor_size = options_.descriptor_size;
    if (descriptor_version)
        *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    if (*map_size < need) {
        *map_size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!map)
        return EFI_INVALID_PARAMETER;
    uint8_t* out = reinterpret_cast<uint8_t*>(map);
    for (size_t i = 0; i < descriptors.size(); i++) {
        // Clears the whole slot first, so the bytes beyond the structure are defined.
        memset(out + i * options_.descriptor_size, 0, options_.descriptor_size);
        memcpy(out + i * options_.descriptor_size, &descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
    }
    *map_size = need;
    if (map_key)
        *map_key = map_key_;
    return EFI_SUCCESS;
}

bool Memory::is_ram(EFI_PHYSICAL_ADDRESS start, uint64_t bytes) const {
    // Compares remaining lengths instead of end addresses, so a huge byte count cannot overflow.
    // The range has to lie within a single bank.
    for (const auto& [s, n] : banks_)
        if (start >= s && bytes <= n && start - s <= n - bytes)
            return true;
    return false;
}

// Takes the snapshot at this moment, since later frees would change what live() returns.
void Memory::boot_services_exited() {
    exited_ = true;
    live_at_exit_ = live();
}

// Bad frees are reported in either case, while leaks count only as long as boot services are
// running.
void Memory::collect_findings(Findings& out) const {
    for (const auto& m : bad_frees_)
        out.push_back({FindingKind::BadFree, m});
    if (exited_)
        return;  // after ExitBootServices everything belongs to the OS
    for (const auto& a : live())
        if (!a.handed_over)
            out.push_back({FindingKind::Leak, describe(a) + " was never freed"});
}

}  // namespace fake_firmware
