#pragma once
// The fake's memory: RAM banks mapped at fixed host addresses (host virtual address ==
// "physical" address, so code under test can use what it allocates), the page and pool
// allocators with per-allocation tracking, and the memory map.
//
// Every allocation records its service, memory type and the caller's return address.
// Buffers are filled with `fill` when allocated; when freed, the fake records whether the
// buffer held only zeros, so a test can ask whether a secret was wiped first.

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi/memory.h"
#include "efi/status.h"
#include "fake_firmware/findings.h"

namespace fake_firmware {

struct MemoryOptions {
    // Base of the main bank; 0 picks the first free one of 1, 2 and 3 GiB (so up to
    // three fakes can live at once, e.g. a sweep inside a fixture).
    EFI_PHYSICAL_ADDRESS base = 0;
    uint64_t size = 1ull << 30;                   // reserved, committed only when touched
    // Further RAM banks {start, bytes}, e.g. one above 4 GiB.
    std::vector<std::pair<EFI_PHYSICAL_ADDRESS, uint64_t>> extra_banks;
    UINTN descriptor_size = 48;                   // larger than sizeof(EFI_MEMORY_DESCRIPTOR), as firmware does
    uint8_t fill = 0xAF;                          // pattern of fresh allocations
    bool strict_page_frees = false;               // also report frees of part of a page allocation
};

enum class AllocationKind { Pool, Pages, Firmware };

struct Allocation {
    uint64_t id;
    AllocationKind kind;
    UINT32 type;
    EFI_PHYSICAL_ADDRESS address;
    uint64_t size;          // bytes asked for (pool) or pages * 4096
    const void* caller;
    bool handed_over;
};

struct FreedBuffer {
    AllocationKind kind;
    UINT32 type;
    EFI_PHYSICAL_ADDRESS address;
    uint64_t size;
    bool all_zero;          // the buffer held only zeros when it was freed
    const void* allocated_by;
    const void* freed_by;
};

// A range that the test gives a type of its own: reserved, ACPI, MMIO, unaccepted or
// soft-reserved (EfiConventionalMemory with EFI_MEMORY_SP) memory. Inside a RAM bank the
// range is taken out of the allocator (and stays readable and writable); outside it is a
// descriptor only.
struct Region {
    UINT32 type;
    EFI_PHYSICAL_ADDRESS start;
    uint64_t pages;
    uint64_t attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
};

class Memory {
public:
    explicit Memory(const MemoryOptions& options);
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // Boot services.
    EFI_STATUS allocate_pages(UINT32 allocate_type, UINT32 memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory,
                              const void* caller);
    EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages, const void* caller);
    EFI_STATUS allocate_pool(UINT32 memory_type, UINTN size, VOID** buffer, const void* caller);
    EFI_STATUS free_pool(VOID* buffer, const void* caller);
    EFI_STATUS get_memory_map(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key, UINTN* descriptor_size,
                              UINT32* descriptor_version) const;
    UINTN map_key() const { return map_key_; }
    // Something changed the map (an event, a driver): the next key differs.
    void touch_map() { map_key_++; }

    // Memory the fake itself owns (tables, loaded images, event logs): never a leak.
    void* firmware_allocate(UINT32 memory_type, uint64_t bytes);
    // The same where the request comes from the code under test (an image's size):
    // nullptr when no free range is large enough, as firmware refuses it.
    void* firmware_try_allocate(UINT32 memory_type, uint64_t bytes);
    void firmware_free(const void* p);

    // Test set-up.
    void add_region(const Region& region);
    // From now on every pool or page allocation of this many bytes or more fails with
    // EFI_OUT_OF_RESOURCES, as when the largest free range is smaller; refused() counts them.
    void refuse_from(uint64_t bytes) { refuse_from_ = bytes; }
    uint64_t refused() const { return refused_; }
    // An allocation (or every allocation overlapping the range) passes to the next stage,
    // e.g. memory the kernel EFI stub hands to the kernel: not reported as a leak.
    void hand_over(const void* p);
    void hand_over_range(EFI_PHYSICAL_ADDRESS start, uint64_t bytes);

    // Inspection.
    std::vector<Allocation> live() const;                 // pool and page allocations of the code under test
    const std::vector<FreedBuffer>& freed() const { return freed_; }
    // Whether the buffer most recently freed at `p` held only zeros; none if never freed.
    std::optional<bool> was_wiped(const void* p) const;
    const Allocation* find(const void* p) const;          // the live allocation holding p
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
    bool is_ram(EFI_PHYSICAL_ADDRESS start, uint64_t bytes) const;  // backed by a bank
    EFI_PHYSICAL_ADDRESS base() const { return banks_.front().first; }
    UINTN descriptor_size() const { return options_.descriptor_size; }

    // At a successful ExitBootServices the loader's memory passes to the OS.
    void boot_services_exited();
    const std::vector<Allocation>& live_at_exit() const { return live_at_exit_; }
    void collect_findings(Findings& out) const;

private:
    struct Extent {
        uint64_t pages;
        UINT32 type;
        uint64_t attribute;
        uint64_t allocation;   // id of the owning allocation, 0 when free
        bool backed;
        bool allocatable;      // free RAM the allocator may hand out
        bool quarantined;      // freed recently: reused last, so double frees stay visible
    };
    bool is_free(const Extent& e) const { return e.allocation == 0 && e.backed && e.allocatable; }
    void split_at(EFI_PHYSICAL_ADDRESS address);
    bool range_free(EFI_PHYSICAL_ADDRESS start, uint64_t pages) const;
    void assign(EFI_PHYSICAL_ADDRESS start, uint64_t pages, UINT32 type, uint64_t allocation);
    void release(EFI_PHYSICAL_ADDRESS start, uint64_t pages);
    void merge_free();
    std::optional<EFI_PHYSICAL_ADDRESS> find_top_down(uint64_t pages, EFI_PHYSICAL_ADDRESS limit, bool use_quarantine) const;
    EFI_STATUS place(UINT32 allocate_type, uint64_t pages, EFI_PHYSICAL_ADDRESS* address);
    Allocation& record(AllocationKind kind, UINT32 type, EFI_PHYSICAL_ADDRESS address, uint64_t size, const void* caller);
    void note_bad_free(const std::string& message);
    void remember_free(const Allocation& a, const void* freed_by);
    void poison(EFI_PHYSICAL_ADDRESS start, uint64_t bytes);
    void unpoison(EFI_PHYSICAL_ADDRESS start, uint64_t bytes);

    MemoryOptions options_;
    std::vector<std::pair<EFI_PHYSICAL_ADDRESS, uint64_t>> banks_;  // mapped
    std::map<EFI_PHYSICAL_ADDRESS, Extent> extents_;
    std::map<EFI_PHYSICAL_ADDRESS, Allocation> allocations_;  // live, by address
    std::vector<FreedBuffer> freed_;
    std::vector<std::string> bad_frees_;
    std::vector<Allocation> live_at_exit_;
    bool exited_ = false;
    uint64_t refuse_from_ = UINT64_MAX;
    uint64_t refused_ = 0;
    uint64_t next_id_ = 1;
    UINTN map_key_ = 1;
    // The span that holds every range the sanitizer was told to poison (empty without one).
    EFI_PHYSICAL_ADDRESS poisoned_start_ = 0;
    EFI_PHYSICAL_ADDRESS poisoned_end_ = 0;
};

std::string memory_type_name(UINT32 type);

}  // namespace fake_firmware
