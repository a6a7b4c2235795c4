// Page and pool allocation, the memory map and ExitBootServices.

#include <gtest/gtest.h>

#include <string.h>

#include "fake_firmware/fixture.h"

namespace fake_firmware {
namespace {

// Adds map snapshots to the base fixture: read_map() makes both GetMemoryMap calls and returns a
// Map that tests can search by address and compare by key.
class Memory : public FakeFirmwareTest {
protected:
    // One snapshot of the memory map, kept as raw bytes because entries are spaced by the
    // descriptor_size the firmware reports, not by sizeof(EFI_MEMORY_DESCRIPTOR).
    struct Map {
        std::vector<uint8_t> bytes;
        UINTN key = 0, descriptor_size = 0;
        UINT32 version = 0;
        // Needs the non-zero descriptor_size that read_map() fills in; a default-constructed Map
        // would divide by zero.
        size_t count() const { return bytes.size() / descriptor_size; }
        // Copies the entry out of the byte buffer, stepping by the reported stride. Indexing a
        // descriptor array instead would drift from the second entry on, since the struct is 40
        // bytes and the stride 48. The index is not checked against count().
        EFI_MEMORY_DESCRIPTOR at(size_t i) const {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, bytes.data() + i * descriptor_size, sizeof(d));
            return d;
        }
        // Returns the first entry whose half-open range [start, start + pages * 4096) holds the
        // address, or null. The result points at one static shared by every Map, so the next
        // find() overwrites it: use or copy it first.
        const EFI_MEMORY_DESCRIPTOR* find(EFI_PHYSICAL_ADDRESS a) const {
            static EFI_MEMORY_DESCRIPTOR d;
            for (size_t i = 0; i < count(); i++) {
                d = at(i);
                if (a >= d.PhysicalStart && a < d.PhysicalStart + d.NumberOfPages * 4096)
                    return &d;
            }
            return nullptr;
        }
    };
    Map read_map() {
        Map m;
        // A size of zero with a null buffer is the size query. It also delivers the descriptor
        // size.
        UINTN size = 0;
        EXPECT_EQ(boot_services()->GetMemoryMap(&size, nullptr, &m.key, &m.descriptor_size, &m.version),
                  EFI_BUFFER_TOO_SMALL);
        m.bytes.resize(size);
        EXPECT_EQ(boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(m.bytes.data()), &m.key,
                                                &m.descriptor_size, &m.version),
                  EFI_SUCCESS);
        // Trims to what the second call actually wrote, so count() never takes in unused tail
        // bytes.
        m.bytes.resize(size);
        return m;
    }
};

TEST_F(Memory, AllocateMaxAddressStaysBelowTheLimit) {
    EFI_PHYSICAL_ADDRESS base = fw().memory().base();
    // Limits are inclusive last bytes. With a page-aligned base, base + 0x12345 allows at most the
    // page at base + 0x11000, since the next one would end at base + 0x12FFF. Below base + 0x3FFF
    // there are four pages, too few for eight.
    struct Case { EFI_PHYSICAL_ADDRESS limit; UINTN pages; EFI_STATUS want; } cases[] = {
        {base + 0x100000 - 1, 16, EFI_SUCCESS},
        {base + 0x12345, 1, EFI_SUCCESS},          // a limit inside a page
        {base + 0x3FFF, 8, EFI_NOT_FOUND},         // not enough room below it
        {0xFFF, 1, EFI_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // The argument is both input limit and output address, so each case works on its own copy.
        EFI_PHYSICAL_ADDRESS a = c.limit;
        EXPECT_EQ(boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, c.pages, &a), c.want);
        if (c.want != EFI_SUCCESS)
            continue;
        EXPECT_EQ(a % 4096, 0u);
        EXPECT_LE(a + c.pages * 4096 - 1, c.limit);
        // Freed in every round so that a case does not shrink the memory the next one sees.
        EXPECT_EQ(boot_services()->FreePages(a, c.pages), EFI_SUCCESS);
    }
}

TEST_F(Memory, AllocateAddressTakesExactlyThatRangeOnce) {
    EFI_PHYSICAL_ADDRESS want = fw().memory().base() + 0x200000;
    EFI_PHYSICAL_ADDRESS a = want;
    ASSERT_EQ(boot_services()->AllocatePages(AllocateAddress, EfiLoaderCode, 4, &a), EFI_SUCCESS);
    EXPECT_EQ(a, want);
    memset(reinterpret_cast<void*>(a), 0x5A, 4 * 4096);  // usable memory at its "physical" address
    // Starts on the fourth and last page of the first range and runs one page beyond it: one
    // shared page is enough for a refusal.
    EFI_PHYSICAL_ADDRESS overlap = want + 0x3000;
    EXPECT_EQ(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 2, &overlap), EFI_NOT_FOUND);
    // Clear of the first range, so only the odd address can cause the refusal; it is not rounded
    // to a page.
    EFI_PHYSICAL_ADDRESS unaligned = want + 0x10001;
    EXPECT_EQ(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &unaligned), EFI_NOT_FOUND);
    EFI_PHYSICAL_ADDRESS outside = 0x10000000;
    EXPECT_EQ(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &outside), EFI_NOT_FOUND);
    EXPECT_EQ(boot_services()->FreePages(a, 4), EFI_SUCCESS);
}

TEST_F(Memory, InvalidTypesAreRefused) {
    EFI_PHYSICAL_ADDRESS a = 0;
    void* p = nullptr;
    // The value 0x6FFFFFFF is the last one before the OEM range that starts at 0x70000000. Page
    // and pool allocation must refuse the same types. The later 0x80000001 lies in the range left
    // to OS loaders and is accepted.
    for (UINT32 type : {UINT32{EfiConventionalMemory}, UINT32{EfiPersistentMemory}, UINT32{EfiUnacceptedMemoryType},
                        UINT32{EfiMaxMemoryType}, UINT32{0x6FFFFFFF}}) {
        EXPECT_EQ(boot_services()->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(type), 1, &a),
                  EFI_INVALID_PARAMETER);
        EXPECT_EQ(boot_services()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(type), 8, &p), EFI_INVALID_PARAMETER);
    }
    ASSERT_EQ(boot_services()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x80000001), 8, &p), EFI_SUCCESS);
    EXPECT_EQ(boot_services()->FreePool(p), EFI_SUCCESS);
}

// Takes three snapshots, before an allocation, while it is live and after its release, and expects
// a new key after each change.
TEST_F(Memory, MapDescribesAllocationsAndTheKeyFollowsEveryChange) {
    Map before = read_map();
    EXPECT_EQ(before.descriptor_size, 48u);
    EXPECT_EQ(before.version, 1u);
    EFI_PHYSICAL_ADDRESS a = fw().memory().base() + 0x400000;
    ASSERT_EQ(boot_services()->AllocatePages(AllocateAddress, EfiACPIReclaimMemory, 3, &a), EFI_SUCCESS);
    Map during = read_map();
    EXPECT_NE(during.key, before.key);
    // This points into the static inside find(), so all checks on it come before the next find()
    // call.
    const EFI_MEMORY_DESCRIPTOR* d = during.find(a);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Type, EfiACPIReclaimMemory);
    EXPECT_EQ(d->PhysicalStart, a);
    EXPECT_EQ(d->NumberOfPages, 3u);
    ASSERT_EQ(boot_services()->FreePages(a, 3), EFI_SUCCESS);
    Map after = read_map();
    EXPECT_NE(after.key, during.key);
    // Only the type is checked here: the freed pages may have joined a larger free entry, so start
    // and length need not match the allocation.
    EXPECT_EQ(after.find(a)->Type, EfiConventionalMemory);

    // Too small a buffer: the size needed, nothing written.
    UINTN size = after.bytes.size() - 1;
    UINTN key = 0, dsize = 0;
    UINT32 version = 0;
    std::vector<uint8_t> small(size, 0xEE);
    EXPECT_EQ(boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(small.data()), &key, &dsize,
                                            &version),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, after.bytes.size());
    EXPECT_EQ(small[0], 0xEE);
}

// Adds regions to the fake's memory and checks both sides: the map lists them, and the allocator
// avoids the ones it must not hand out.
TEST_F(Memory, TestRegionsShapeTheMap) {
    EFI_PHYSICAL_ADDRESS base = fw().memory().base();
    fw().memory().add_region({EfiReservedMemoryType, base + 0x100000, 16});
    // 512 pages are 2 MiB, so this soft-reserved block spans base + 0x800000 up to base +
    // 0x9FFFFF. Its type is still conventional memory; only the EFI_MEMORY_SP attribute sets it
    // apart.
    fw().memory().add_region({EfiConventionalMemory, base + 0x800000, 512, EFI_MEMORY_WB | EFI_MEMORY_SP});
    fw().memory().add_region({EfiUnacceptedMemoryType, 0x100000000ull, 1024});
    fw().memory().add_region({EfiMemoryMappedIO, 0xFEC00000, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME});
    Map m = read_map();
    ASSERT_NE(m.find(base + 0x100000), nullptr);
    EXPECT_EQ(m.find(base + 0x100000)->Type, EfiReservedMemoryType);
    EXPECT_EQ(m.find(base + 0x800000)->Attribute & EFI_MEMORY_SP, EFI_MEMORY_SP);
    EXPECT_EQ(m.find(0x100000000ull)->Type, EfiUnacceptedMemoryType);
    EXPECT_EQ(m.find(0xFEC00000)->Type, EfiMemoryMappedIO);
    // The allocator keeps out of reserved and soft-reserved memory.
    EFI_PHYSICAL_ADDRESS a = base + 0x100000;
    EXPECT_EQ(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &a), EFI_NOT_FOUND);
    a = base + 0x800000 + 0x1000;
    EXPECT_EQ(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &a), EFI_NOT_FOUND);
    // The limit is the last byte of the soft-reserved block, so a search from the top meets that
    // block first and has to skip it.
    a = base + 0xA00000 - 1;
    EXPECT_EQ(boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &a), EFI_SUCCESS);
    // The page must lie below the reserved block, which ends at base + 0x10FFFF, or between it and
    // the soft-reserved one.
    EXPECT_TRUE(a < base + 0x100000 || (a >= base + 0x110000 && a < base + 0x800000));
    EXPECT_EQ(boot_services()->FreePages(a, 1), EFI_SUCCESS);
}

TEST_F(Memory, ExitBootServicesWantsTheCurrentKeyAndCanFailOnce) {
    // Arms a single failure. The first exit is refused despite a current key and the map changes
    // with it, so repeating the old key fails too; only a freshly read key succeeds, as a loader's
    // retry loop must handle.
    fw().exit_boot_services_fails_once();
    Map m = read_map();
    EXPECT_EQ(boot_services()->ExitBootServices(image_handle(), m.key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(boot_services()->ExitBootServices(image_handle(), m.key), EFI_INVALID_PARAMETER);  // the map changed
    EXPECT_FALSE(fw().boot_services_exited());
    EXPECT_EQ(boot_services()->ExitBootServices(nullptr, m.key), EFI_INVALID_PARAMETER);
    Map again = read_map();
    EXPECT_NE(again.key, m.key);
    EFI_BOOT_SERVICES* bs = boot_services();
    EXPECT_EQ(bs->ExitBootServices(image_handle(), again.key), EFI_SUCCESS);
    EXPECT_TRUE(fw().boot_services_exited());
}

// A free records whether the buffer was all zeros at that moment, which lets tests check that
// secrets were cleared.
TEST_F(Memory, FreesRecordWhetherTheBufferWasWiped) {
    uint8_t *secret = nullptr, *plain = nullptr;
    ASSERT_EQ(boot_services()->AllocatePool(EfiLoaderData, 32, reinterpret_cast<void**>(&secret)), EFI_SUCCESS);
    ASSERT_EQ(boot_services()->AllocatePool(EfiLoaderData, 32, reinterpret_cast<void**>(&plain)), EFI_SUCCESS);
    EXPECT_EQ(secret[0], 0xAF);  // fresh buffers hold the fill pattern, not zeros
    memset(secret, 0x11, 32);
    boot_services()->SetMem(secret, 32, 0);
    memset(plain, 0x11, 32);
    // Zeroes just the last byte, so a check that looked only at the end of the buffer would
    // wrongly report a wipe.
    plain[31] = 0;
    boot_services()->FreePool(secret);
    boot_services()->FreePool(plain);
    // The freed pointers serve only as lookup keys and are not dereferenced. No allocation comes
    // between the frees and these lookups, so neither address can have been reused. An address
    // with no record gives nullopt rather than false.
    EXPECT_EQ(fw().memory().was_wiped(secret), true);
    EXPECT_EQ(fw().memory().was_wiped(plain), false);
    EXPECT_EQ(fw().memory().was_wiped(nullptr), std::nullopt);
}

// Frees pages 0 to 7 and 9 to 16 of 17, leaving page 8 as the single live allocation with its own
// address and size.
TEST_F(Memory, PartOfAPageRangeMayBeGivenBack) {
    EFI_PHYSICAL_ADDRESS a = 0;
    ASSERT_EQ(boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 17, &a), EFI_SUCCESS);
    EXPECT_EQ(boot_services()->FreePages(a, 8), EFI_SUCCESS);              // head
    EXPECT_EQ(boot_services()->FreePages(a + 9 * 4096, 8), EFI_SUCCESS);   // tail
    auto live = fw().memory().live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, a + 8 * 4096);
    EXPECT_EQ(live[0].size, 4096u);
    EXPECT_EQ(boot_services()->FreePages(a + 8 * 4096, 1), EFI_SUCCESS);
}

// Firmware with an additional 256 MiB bank at 5 GiB, so that allocations can land on either side
// of the 4 GiB line.
class BigMemory : public FakeFirmwareTest {
    FirmwareOptions firmware_options() const override {
        FirmwareOptions o;
        o.memory.extra_banks = {{0x140000000ull, 256ull << 20}};
        return o;
    }
};

TEST_F(BigMemory, AKernelSizedAllocationFitsAboveAndBelow4G) {
    EFI_PHYSICAL_ADDRESS low = 0xFFFFFFFF, high = 0;
    // 80 MiB is 20480 pages in one contiguous run; the inclusive limit 0xFFFFFFFF keeps it under 4
    // GiB.
    ASSERT_EQ(boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderCode, (80 << 20) / 4096, &low), EFI_SUCCESS);
    EXPECT_LT(low, 0x100000000ull);
    ASSERT_EQ(boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 16, &high), EFI_SUCCESS);
    EXPECT_GE(high, 0x140000000ull);  // top-down: the highest bank first
    // The write shows that the high bank is backed by usable memory.
    reinterpret_cast<uint8_t*>(high)[0] = 1;
    EXPECT_EQ(boot_services()->FreePages(low, (80 << 20) / 4096), EFI_SUCCESS);
    EXPECT_EQ(boot_services()->FreePages(high, 16), EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_firmware
