// The owners run's state is made of: each frees what it holds when it goes out of scope,
// so the flow needs no clean-up of its own. The fixture fails a test that leaks.

#include <gtest/gtest.h>

#include <string.h>

#include "boot/addons.h"
#include "boot/devicetree.h"
#include "boot/initrds.h"
#include "boot/ownership.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "stub_fixture.h"

namespace {

using Owners = StubTest;

// Returns a pool buffer that the caller or the owner under test must free; the fill value lets a
// test recognise its contents.
iovec pool_blob(size_t n, uint8_t value)
{
    void* p = xmalloc(n);
    memset(p, value, n);
    return iovec{p, n};
}

// Copies the name into the pool with its NUL, so u"old" takes four units or 8 bytes. The caller
// owns the result.
char16_t* pool_name(const char16_t* name)
{
    size_t n = 0;
    while (name[n])
        n++;
    auto* p = xnew_array<char16_t>(n + 1);
    memcpy(p, name, (n + 1) * sizeof(char16_t));
    return p;
}

TEST_F(Owners, PoolPtrOutFreesWhatItHeldAndTakesTheNewBuffer)
{
    PoolPtr<char16_t> text(pool_name(u"old"));
    // out() hands over the address of the pointer inside the owner. It empties the owner first,
    // and whatever is then stored through the slot belongs to it and is freed with it.
    char16_t** slot = text.out();
    EXPECT_EQ(text.get(), nullptr);
    EXPECT_EQ(fw().memory().live().size(), 0u) << "the old buffer is freed at once";
    *slot = pool_name(u"new");
    EXPECT_EQ(std::u16string(text.get()), u"new");
}

TEST_F(Owners, AddonListKeepsItsRecordsInOrderAndFreesThemAll)
{
    {
        // The inner scope ends the list's life before the last check, so that check sees what its
        // destructor has freed.
        NamedAddons addons;
        EXPECT_EQ(addons.size(), 0u);
        EXPECT_EQ(addons.data(), nullptr);
        addons.append(pool_name(u"a.addon.efi"), pool_blob(3, 0xA));
        addons.append(pool_name(u"b.addon.efi"), pool_blob(5, 0xB));
        addons.append(pool_name(u"c.addon.efi"), iovec{});
        // The list now owns three names and two blobs, as the third record has an empty blob. With
        // the array that makes six live buffers, so growing the list must not leave an earlier
        // array behind.
        ASSERT_EQ(addons.size(), 3u);
        EXPECT_EQ(std::u16string(addons.data()[0].filename), u"a.addon.efi");
        EXPECT_EQ(addons.data()[0].blob.iov_len, 3u);
        EXPECT_EQ(static_cast<uint8_t*>(addons.data()[1].blob.iov_base)[4], 0xB);
        EXPECT_EQ(std::u16string(addons.data()[2].filename), u"c.addon.efi");
        // The records, five pool buffers and the array.
        EXPECT_EQ(fw().memory().live().size(), 6u);
    }
    EXPECT_EQ(fw().memory().live().size(), 0u);
}

TEST_F(Owners, InitrdSlotsFreeTheirPoolSlotsAndLeaveImageViews)
{
    uint8_t section[4] = {1, 2, 3, 4};
    {
        InitrdSlots slots;
        // Ownership goes by the slot, not by the pointer: the first two slots hold views and the
        // next two pool buffers. This array lives on the stack, so freeing it as pool memory would
        // be wrong.
        slots.slots[INITRD_UCODE] = {section, 2};
        slots.slots[INITRD_BASE] = {section, 4};
        slots.slots[INITRD_CREDENTIAL] = pool_blob(8, 1);
        slots.slots[INITRD_PROFILE] = pool_blob(8, 2);
    }
    EXPECT_EQ(fw().memory().live().size(), 0u);
    EXPECT_EQ(section[3], 4) << "views into the image are not freed";
}

TEST_F(Owners, DevicetreeStatePutsThePreviousTableBackBeforeFreeingTheCopy)
{
    static uint8_t previous_table[16];
    struct Case {
        const char* what;
        bool refuse_install;
        void* table_after;
        size_t live_after;
    } cases[] = {
        {"restored, then the copy freed", false, previous_table, 0},
        // While the table still points at the copy, the copy must stay.
        {"the firmware refuses: the copy stays", true, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        EFI_PHYSICAL_ADDRESS copy = 0;
        {
            devicetree_state state;
            ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, 1, &copy), EFI_SUCCESS);
            // Sets up what the state must undo: the firmware's table entry points at the copy, and
            // the state knows the copy's address, its page count and the table that was there
            // before.
            fw().install_configuration_table(EFI_DTB_TABLE_GUID, reinterpret_cast<void*>(copy));
            state.addr = copy;
            state.pages = 1;
            state.orig = previous_table;
            // Planned just before the scope ends, so the refused call is the one the destructor
            // makes.
            if (c.refuse_install)
                fw().calls().fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
        }
        // A null table_after stands for the copy, whose address is not known when the cases are
        // written.
        EXPECT_EQ(fw().configuration_table(EFI_DTB_TABLE_GUID),
                  c.table_after ? c.table_after : reinterpret_cast<void*>(copy));
        EXPECT_EQ(fw().memory().live().size(), c.live_after);
        // The refused case leaves the page allocated, so the test removes the table entry and then
        // frees the page, or the fixture would report a leak.
        if (c.live_after) {
            fw().install_configuration_table(EFI_DTB_TABLE_GUID, nullptr);
            BS->FreePages(copy, 1);
        }
    }
    // Nothing installed: nothing to undo, no firmware call.
    TearDown();
    SetUp();
    { devicetree_state nothing; }
    EXPECT_EQ(fw().calls().count("InstallConfigurationTable"), 0u);
}

}  // namespace
