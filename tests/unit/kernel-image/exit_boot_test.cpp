// Reading the memory map, leaving boot services and the e820 build, against
// the fake firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <bootproto/boot_params.h>
#include <efi/guids.h>
#include <fake_firmware/firmware.h>
#include <fake_firmware/fixture.h>

#include "firmware.h"
#include "memory_map.h"
#include "stub_state.h"

namespace {

class ExitBoot : public StubFirmwareTest {
protected:
    // Scatters n single-page reserved and ACPI regions over the bank's lower
    // part, so the map has many descriptors that do not merge.
    void add_regions(unsigned n)
    {
        uint64_t start = fw().memory().base() + 0x10000000;
        // Neighbours differ in type and lie two pages apart, so a page of other memory stays
        // between them and each region adds about two descriptors: 150 regions give some 300.
        for (unsigned i = 0; i < n; i++)
            fw().memory().add_region({i % 2 ? EfiACPIReclaimMemory : EfiReservedMemoryType, start + i * 0x2000, 1});
    }
    std::vector<std::string> names_from(size_t first)
    {
        auto all = fw().calls().names();
        return {all.begin() + static_cast<ptrdiff_t>(first), all.end()};
    }
};

TEST_F(ExitBoot, MemoryMapGetPublishesAndFreesOnFailure)
{
    boot_memory_map* map = nullptr;
    ASSERT_EQ(memory_map_get(&map, true), EFI_SUCCESS);
    EXPECT_EQ(fw().configuration_table(BOOT_MEMORY_MAP_GUID), map);
    EXPECT_EQ(fw().memory().find(map)->type, static_cast<UINT32>(EfiACPIReclaimMemory));
    EXPECT_EQ(map->desc_size, fw().memory().descriptor_size());
    EXPECT_LE(map->map_size, map->buffer_size);
    // Room for at least 32 descriptors, because allocating and publishing the record can itself
    // change the map whose size was just asked.
    EXPECT_GE(map->buffer_size, 32 * map->desc_size);
    EXPECT_EQ(map->map_key, fw().memory().map_key());
    EXPECT_EQ(map->reserved, 0u) << "the header the kernel proper reads is zero where the firmware writes nothing";
    fw().install_configuration_table(BOOT_MEMORY_MAP_GUID, nullptr);
    bs::free_pool(map);

    // The reading call fails: the published table is taken back and the record freed.
    fw().calls().fail("GetMemoryMap", fw().calls().count("GetMemoryMap") + 2, EFI_DEVICE_ERROR);
    // GetMemoryMap is called twice, once for the size and once for the data. The second call's
    // status comes back unchanged, unlike that of the first below.
    EXPECT_EQ(memory_map_get(&map, true), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw().configuration_table(BOOT_MEMORY_MAP_GUID), nullptr);

    // A first answer other than "buffer too small" is a load error.
    fw().calls().fail("GetMemoryMap", fw().calls().count("GetMemoryMap") + 1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(memory_map_get(&map, false), EFI_LOAD_ERROR);
}

TEST_F(ExitBoot, NothingBetweenTheLastMapReadAndTheExit)
{
    boot_params bp{};
    fw().exit_boot_services_fails_once();
    // Counting from here leaves out the calls made while the fixture was set up.
    size_t first = fw().calls().calls().size();
    ASSERT_EQ(exit_boot(image_handle(), &bp, stub_options{}), EFI_SUCCESS);
    auto names = names_from(first);
    // One retry on the same published record: map read, exit refused, map read, exit.
    ASSERT_GE(names.size(), 4u);
    std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"GetMemoryMap", "ExitBootServices", "GetMemoryMap", "ExitBootServices"}));
    // Searching from the back finds the latest read, and one step back in a reverse iterator is
    // one call later in time. A distance of 1 means that the exit is the only call after it.
    // Another service in between could change the map and make its key stale.
    auto last_read = std::find(names.rbegin(), names.rend(), "GetMemoryMap");
    ASSERT_NE(last_read, names.rend());
    EXPECT_EQ(*(last_read - 1), "ExitBootServices");
    EXPECT_EQ(last_read - names.rbegin(), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "InstallConfigurationTable"), 1);
    auto* published = static_cast<boot_memory_map*>(fw().configuration_table(BOOT_MEMORY_MAP_GUID));
    ASSERT_NE(published, nullptr);
    // The retry reads into the record already published, so the key in it is that of the second
    // read and the install count above stays 1.
    EXPECT_EQ(published->map_key, fw().memory().map_key());
    // The map's address is stored in two 32-bit halves: 0x123456000 would give map_lo 0x23456000
    // and map_hi 1.
    EXPECT_EQ(bp.efi_info.map_lo | static_cast<uint64_t>(bp.efi_info.map_hi) << 32,
              reinterpret_cast<uint64_t>(published->map));
    EXPECT_EQ(bp.efi_info.map_size, published->map_size);
    EXPECT_TRUE(fw().boot_services_exited());
    EXPECT_TRUE(boot_services_exited);
    EXPECT_TRUE(fw().calls().after_exit().empty());
}

TEST_F(ExitBoot, E820MatchesTheFinalMap)
{
    boot_params bp{};
    ASSERT_EQ(exit_boot(image_handle(), &bp, stub_options{}), EFI_SUCCESS);
    auto* published = static_cast<boot_memory_map*>(fw().configuration_table(BOOT_MEMORY_MAP_GUID));
    ASSERT_NE(published, nullptr);
    // Every byte the map calls RAM is RAM in the e820 table and nothing else is.
    uint64_t n = published->map_size / published->desc_size;
    for (uint64_t i = 0; i < n; i++) {
        // Descriptors are stepped by the size the firmware reports, which may be larger than the
        // structure known here.
        auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(published->map + i * published->desc_size);
        uint32_t want = e820_type_of(d->Type, d->Attribute);
        bool covered = false;
        for (int k = 0; k < bp.e820_entries; k++) {
            const e820_record& r = bp.e820_table[k];
            // A record may span several merged descriptors, so a descriptor has to lie wholly
            // inside one record of the wanted type. A wanted type of 0 is accepted without a
            // record.
            if (r.base <= d->PhysicalStart && d->PhysicalStart + d->NumberOfPages * 4096 <= r.base + r.length)
                covered = r.type == want;
        }
        EXPECT_TRUE(covered || want == 0) << "descriptor " << i;
    }
    for (int k = 1; k < bp.e820_entries; k++)
        EXPECT_FALSE(bp.e820_table[k - 1].type == bp.e820_table[k].type &&
                     bp.e820_table[k - 1].base + bp.e820_table[k - 1].length == bp.e820_table[k].base)
            << "unmerged neighbours at " << k;
}

TEST_F(ExitBoot, LargeMapsGetAnExtension)
{
    add_regions(150);
    boot_params bp{};
    ASSERT_EQ(exit_boot(image_handle(), &bp, stub_options{}), EFI_SUCCESS);
    // boot_params holds 128 entries. The rest go to one setup_data record of packed 20-byte
    // entries, two 64-bit fields and a 32-bit type each.
    EXPECT_EQ(bp.e820_entries, 128);
    auto* ext = reinterpret_cast<setup_data*>(bp.hdr.setup_data);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->type, SETUP_E820_EXT);
    EXPECT_EQ(ext->next, 0u);
    EXPECT_GT(ext->len, 0u);
    EXPECT_EQ(ext->len % 20, 0u);
}

TEST_F(ExitBoot, FailuresBeforeTheExitLeaveNothingBehind)
{
    add_regions(120);  // large enough for an extension record
    // A device error from the first exit is returned without a retry, which would have succeeded
    // here.
    struct Case {
        const char* service;
        uint64_t nth;
        EFI_STATUS status;
    } cases[] = {
        {"AllocatePool", 2, EFI_OUT_OF_RESOURCES},        // the extension
        {"AllocatePool", 3, EFI_OUT_OF_RESOURCES},        // the published map
        {"InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES},
        {"ExitBootServices", 1, EFI_DEVICE_ERROR},
        {"ExitBootServices", 2, EFI_INVALID_PARAMETER},   // the retry fails too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.nth));
        // Each case starts with fresh firmware and call counts. The first TearDown() closes the
        // framework's own SetUp(), and the framework's TearDown() closes the last SetUp() made
        // here.
        TearDown();
        SetUp();
        add_regions(120);
        // The second exit is reached only when the first is refused, so this case needs one
        // refusal ahead of the injected failure.
        if (c.nth == 2 && std::string(c.service) == "ExitBootServices")
            fw().exit_boot_services_fails_once();
        fw().calls().fail(c.service, c.nth, c.status);
        boot_params bp{};
        EXPECT_EQ(exit_boot(image_handle(), &bp, stub_options{}), c.status);
        EXPECT_FALSE(fw().boot_services_exited());
        EXPECT_EQ(fw().configuration_table(BOOT_MEMORY_MAP_GUID), nullptr);
        EXPECT_TRUE(fw().memory().live().empty()) << "left allocated: " << fw().memory().live().size();
    }
}

}  // namespace
