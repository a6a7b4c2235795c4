// The stub's firmware helpers and the boot-parameter block's list helpers.
#include <gtest/gtest.h>

#include <vector>

#include <bootproto/boot_params.h>
#include <efi/guids.h>
#include <fake_firmware/firmware.h>
#include <fake_firmware/fixture.h>
#include <fake_firmware/images.h>

#include "boot_params_fields.h"
#include "boot_params_setup.h"
#include "memory_descriptors.h"
#include "setup_data_list.h"
#include "fake_hw.h"
#include "firmware.h"
#include "helpers.h"
#include "stub_state.h"

namespace {

class Helpers : public StubFirmwareTest {};

TEST_F(Helpers, ConfigTableFindTakesTheFirstMatch)
{
    EXPECT_EQ(config_table_find(&EFI_DXE_SERVICES_TABLE_GUID), nullptr);
    int a, b;
    fw().install_configuration_table(EFI_DXE_SERVICES_TABLE_GUID, &a);
    fw().install_configuration_table(RANDOM_SEED_TABLE_GUID, &b);
    EXPECT_EQ(config_table_find(&EFI_DXE_SERVICES_TABLE_GUID), &a);
    EXPECT_EQ(config_table_find(&RANDOM_SEED_TABLE_GUID), &b);
    // The same GUID twice (the firmware's table array as some firmware leaves it).
    EFI_CONFIGURATION_TABLE twice[2] = {{RANDOM_SEED_TABLE_GUID, &a}, {RANDOM_SEED_TABLE_GUID, &b}};
    EFI_SYSTEM_TABLE copy = *system_table();
    copy.NumberOfTableEntries = 2;
    copy.ConfigurationTable = twice;
    // The search reads the table through the global efi_system_table, so pointing it at a copy
    // lets the test shape the entry array without touching the fake firmware's own table.
    efi_system_table = &copy;
    EXPECT_EQ(config_table_find(&RANDOM_SEED_TABLE_GUID), &a);
    copy.NumberOfTableEntries = 0;
    EXPECT_EQ(config_table_find(&RANDOM_SEED_TABLE_GUID), nullptr);
    // Under UEFI, installing a null table removes the entry for that GUID. Both entries point at
    // locals of this test, so they must not outlive it.
    fw().install_configuration_table(EFI_DXE_SERVICES_TABLE_GUID, nullptr);
    fw().install_configuration_table(RANDOM_SEED_TABLE_GUID, nullptr);
}

TEST_F(Helpers, PagesBelowALimit)
{
    uint64_t base = fw().memory().base();
    struct Case {
        // size is in bytes and highest is the last address the allocation may use; pages is the
        // size rounded up, so 0x1001 bytes need 2.
        uint64_t size, highest;
        EFI_STATUS want;
        uint64_t pages;
    } cases[] = {
        {1, base + 0x7FFFFFF, EFI_SUCCESS, 1},
        {0x1001, UINT64_MAX, EFI_SUCCESS, 2},
        {0x2000, base + 0x4000 + 0x7FF, EFI_SUCCESS, 2},  // rounded down to the page end below
        {1, 0x1000, EFI_NOT_FOUND, 0},                    // pages ending at 0xFFF: none here
        {1, 0x800, EFI_OUT_OF_RESOURCES, 0},              // below the first page end: no "no limit" wrap
        {1, 0, EFI_OUT_OF_RESOURCES, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.highest);
        // A marker value: a failed call must leave the output address as it was.
        EFI_PHYSICAL_ADDRESS at = 0x5A5A;
        uint64_t calls = fw().calls().count("AllocatePages");
        EFI_STATUS status = pages_alloc_below(c.size, &at, c.highest);
        if (c.want != EFI_SUCCESS) {
            EXPECT_TRUE(EFI_ERROR(status));
            EXPECT_EQ(at, 0x5A5Au);
            // With highest at 0x800 no page can end in range, and rounding down to a page end
            // would give 0 - 1, which wraps to UINT64_MAX. Such limits are refused before the
            // firmware is asked, so the AllocatePages count stays put.
            if (c.highest < 0xFFF) {
                EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
                EXPECT_EQ(fw().calls().count("AllocatePages"), calls);
            }
            continue;
        }
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(at % 4096, 0u);
        EXPECT_LE(at + c.pages * 4096 - 1, c.highest | 0xFFF);
        const auto* a = fw().memory().find(reinterpret_cast<void*>(at));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, c.pages * 4096);
        EXPECT_EQ(a->type, static_cast<UINT32>(EfiLoaderData));
        pages_free(c.size, at);
    }
    pages_free(0, 0x1234000);  // nothing to free: no call
    EXPECT_EQ(fw().calls().count("FreePages"), 3u);
}

TEST_F(Helpers, PoolFreeIfSet)
{
    void* p = nullptr;
    pool_free_if_set(&p);
    EXPECT_EQ(fw().calls().count("FreePool"), 0u);
    ASSERT_EQ(bs::allocate_pool(EfiLoaderData, 16, &p), EFI_SUCCESS);
    pool_free_if_set(&p);
    EXPECT_EQ(fw().calls().count("FreePool"), 1u);
}

TEST_F(Helpers, StubExitHandsTheStatusToTheFirmware)
{
    // Exit ends the run from within stub_exit, so run() reports the status given there.
    // EFI_ABORTED would show that stub_exit had halted or come back instead.
    EFI_STATUS status = fw().images().run(image_handle(), [&] {
        FAKE_HW_RUN(stub_exit(image_handle(), EFI_LOAD_ERROR));
        return EFI_ABORTED;
    });
    // Exit left the lambda from inside FAKE_HW_RUN, so the landing is reset by hand before the
    // macro is used again.
    fake_hw::state().landing = nullptr;
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    // After ExitBootServices there is no firmware to return to.
    boot_services_exited = true;
    uint64_t before = fw().calls().count("Exit");
    EXPECT_EQ(FAKE_HW_RUN(stub_exit(image_handle(), EFI_LOAD_ERROR)), fake_hw::Stop::halted);
    EXPECT_EQ(fw().calls().count("Exit"), before);
}

TEST(BootParams, SplitFieldsAndTheSetupDataList)
{
    boot_params bp{};
    boot_params_set_cmdline(&bp, 0x123456789ull);
    EXPECT_EQ(bp.hdr.cmd_line_ptr, 0x23456789u);
    EXPECT_EQ(bp.ext_cmd_line_ptr, 0x1u);
    EXPECT_EQ(boot_params_cmdline(&bp), 0x123456789ull);
    // Low halves go to the header and high halves to the ext_ fields: the address 0x2'0000'1000
    // splits into 0x1000 and 2, the size 0x1'0000'0002 into 2 and 1.
    boot_params_set_ramdisk(&bp, 0x2'0000'1000ull, 0x1'0000'0002ull);
    EXPECT_EQ(bp.hdr.ramdisk_image, 0x1000u);
    EXPECT_EQ(bp.ext_ramdisk_image, 2u);
    EXPECT_EQ(bp.hdr.ramdisk_size, 2u);
    EXPECT_EQ(bp.ext_ramdisk_size, 1u);

    setup_data unset{};
    // last starts out non-null, so the null seen for an empty list must have been written by the
    // call.
    setup_data* last = &unset;
    EXPECT_TRUE(setup_data_last(&bp, &last));
    EXPECT_EQ(last, nullptr);
    // The marker in next shows that append ends the list itself: a.next must become 0 whatever it
    // held before.
    setup_data a{0x5A5A, 3, 0}, b{0x5A5A, 1, 0}, loader{0, 7, 0};
    EXPECT_TRUE(setup_data_append(&bp, &a));
    EXPECT_EQ(bp.hdr.setup_data, reinterpret_cast<uint64_t>(&a));
    EXPECT_EQ(a.next, 0u);
    EXPECT_TRUE(setup_data_append(&bp, &b));
    EXPECT_EQ(a.next, reinterpret_cast<uint64_t>(&b));
    EXPECT_TRUE(setup_data_last(&bp, &last));
    EXPECT_EQ(last, &b);

    // Records a loader supplied stay first.
    boot_params handover{};
    handover.hdr.setup_data = reinterpret_cast<uint64_t>(&loader);
    setup_data c{0x5A5A, 3, 0};
    ASSERT_TRUE(setup_data_last(&handover, &last));
    // Linking is the second half of an append: it takes the last record that setup_data_last found
    // and here writes that record's next, not the header's head pointer.
    setup_data_link(&handover, last, &c);
    EXPECT_EQ(handover.hdr.setup_data, reinterpret_cast<uint64_t>(&loader));
    EXPECT_EQ(loader.next, reinterpret_cast<uint64_t>(&c));
}

TEST(BootParams, AListWithoutEndTakesNoRecord)
{
    // Two records that name each other, behind a first one.
    setup_data first{}, x{}, y{};
    // The walk goes first, x, y, x, y and so on. It never returns to first, so comparing each
    // record with the head would not notice the loop.
    first.next = reinterpret_cast<uint64_t>(&x);
    x.next = reinterpret_cast<uint64_t>(&y);
    y.next = reinterpret_cast<uint64_t>(&x);
    boot_params bp{};
    bp.hdr.setup_data = reinterpret_cast<uint64_t>(&first);
    setup_data* last = nullptr;
    EXPECT_FALSE(setup_data_last(&bp, &last));
    setup_data record{0x5A5A, 3, 0};
    EXPECT_FALSE(setup_data_append(&bp, &record));
    EXPECT_EQ(y.next, reinterpret_cast<uint64_t>(&x)) << "the loader's records are left as they are";
    EXPECT_EQ(record.next, 0x5A5Au);

    // A long list that does end is followed to its end.
    std::vector<setup_data> chain(SETUP_DATA_RECORDS_MAX);
    // The last record keeps next at 0 from value-initialisation, so the list holds exactly
    // SETUP_DATA_RECORDS_MAX records, a length that must still be accepted.
    for (size_t i = 0; i + 1 < chain.size(); i++)
        chain[i].next = reinterpret_cast<uint64_t>(&chain[i + 1]);
    bp.hdr.setup_data = reinterpret_cast<uint64_t>(&chain[0]);
    EXPECT_TRUE(setup_data_append(&bp, &record));
    EXPECT_EQ(chain.back().next, reinterpret_cast<uint64_t>(&record));
}

// Descriptors lie desc_size bytes apart; a stride too small for one whole
// descriptor gives none, and a partial one at the end is not read.
TEST(MemoryDescriptors, StrideAndCount)
{
    constexpr uint64_t STRIDE = 56;
    // 188 bytes hold three whole strides of 56 and a tail of 20. The 0xEE filler makes a read from
    // the gaps or the tail stand out.
    std::vector<uint8_t> raw(3 * STRIDE + 20, 0xEE);
    for (uint64_t i = 0; i < 3; i++) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = static_cast<uint32_t>(i + 1);
        d.PhysicalStart = 0x100000 * (i + 1);
        memcpy(raw.data() + i * STRIDE, &d, sizeof d);
    }
    uint64_t map = reinterpret_cast<uint64_t>(raw.data());
    std::vector<uint64_t> starts;
    // Adding Type to the start checks both fields in one number: the second descriptor gives
    // 0x200000 + 2.
    for (const EFI_MEMORY_DESCRIPTOR& d : memory_descriptors(map, raw.size(), STRIDE))
        starts.push_back(d.PhysicalStart + d.Type);
    EXPECT_EQ(starts, (std::vector<uint64_t>{0x100001, 0x200002, 0x300003}));
    EXPECT_EQ(memory_descriptors(map, raw.size(), sizeof(EFI_MEMORY_DESCRIPTOR) - 1).size(), 0u);
    EXPECT_EQ(memory_descriptors(map, raw.size(), 0).size(), 0u);
    EXPECT_EQ(memory_descriptors(map, 0, STRIDE).size(), 0u);

    efi_info info{};
    info.map_lo = low32(map);
    info.map_hi = high32(map);
    info.map_size = 2 * STRIDE;
    info.desc_size = STRIDE;
    memory_descriptors from_info(info);
    ASSERT_EQ(from_info.size(), 2u);
    EXPECT_EQ((*++from_info.begin()).PhysicalStart, 0x200000u);
}

}  // namespace
