// Installing devicetrees as the firmware's table: the copy in ACPI-reclaim pages, the
// fix-up protocol and its request for more room, the restore at the end after any number
// of installs, failures that must leave everything as it was, and the devicetree addons,
// measured before they are installed.

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/devicetree.h"
#include "boot/efi-string.h"
#include "boot/measure.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "fake_firmware/dt_fixup.h"
#include "fake_firmware/images.h"
#include "fake_firmware/memory.h"
#include "fake_firmware/sweep.h"
#include "fake_firmware/tcg2.h"
#include "fdt_builder.h"
#include "pe_builder.h"
#include "stub_fixture.h"

namespace {

using fake_firmware::FakeFirmware;

// Each test builds blobs with blob(), hands them to the boot code's install functions together
// with a devicetree_state, and reads the outcome back from the fake firmware's configuration
// table. The state's destructor does the restoring, so tests that check the restore keep the state
// in an inner block and look at the table after it. Failures are scripted by service name and call
// number, which makes the order of installs matter. The tests that use a FakeFirmware of their own
// must point the globals BS and ST at it first.
std::vector<uint8_t> blob(const std::string& model)
{
    return test_fdt::board({"acme,board"}, model);
}

// The installed table, as far as the blob's own length, or empty when none.
std::vector<uint8_t> installed(FakeFirmware& fw, size_t n)
{
    // The table carries no length here, so n must not exceed the memory behind it; callers pass
    // the size of the blob they expect to find.
    auto* p = static_cast<const uint8_t*>(fw.configuration_table(EFI_DTB_TABLE_GUID));
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
}

class Devicetree : public StubTest {
protected:
    // A table of the firmware's own.
    void firmware_table()
    {
        original_ = blob("firmware");
        // The table is the vector's own buffer, so original_ must not change while it is
        // installed. A repeated call replaces the buffer and the table entry together.
        fw().install_configuration_table(EFI_DTB_TABLE_GUID, original_.data());
    }
    // Every page the code under test still holds.
    size_t live_pages()
    {
        // Sizes are in bytes, so an allocation of 8192 counts as two pages. Pool allocations are
        // left out.
        size_t pages = 0;
        for (const auto& a : fw().memory().live())
            if (a.kind == fake_firmware::AllocationKind::Pages)
                pages += a.size / EFI_PAGE_SIZE;
        return pages;
    }

    std::vector<uint8_t> original_;
};

TEST_F(Devicetree, CopyInstalledAndPutBack)
{
    // The passes without a firmware table must come first: once firmware_table() has run, its
    // table stays installed for the rest of the test.
    for (bool with_firmware_table : {false, true})
        for (int installs = 1; installs <= 3; installs++) {
            SCOPED_TRACE(testing::Message() << installs << " installs, firmware table " << with_firmware_table);
            if (with_firmware_table)
                firmware_table();
            void* before = fw().configuration_table(EFI_DTB_TABLE_GUID);
            {
                // Declared before the blobs and so destroyed after them: the restore runs when the
                // source buffers are already gone.
                devicetree_state state;
                std::vector<std::vector<uint8_t>> blobs;
                for (int i = 0; i < installs; i++) {
                    // Each blob has its own text and length, padded by 0, 3000 and 6000
                    // characters, so a stale copy would show and the third needs more than one
                    // page.
                    blobs.push_back(blob("copy " + std::to_string(i) + std::string(i * 3000, 'x')));
                    ASSERT_EQ(devicetree_install_from_memory(&state, blobs.back().data(), blobs.back().size()),
                              EFI_SUCCESS);
                    void* table = fw().configuration_table(EFI_DTB_TABLE_GUID);
                    EXPECT_EQ(installed(fw(), blobs.back().size()), blobs.back());
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(table), state.addr);
                    // orig stays the table from before the first install, null if there was none;
                    // later installs must not replace it with an earlier copy.
                    EXPECT_EQ(state.orig, before);
                    // Only the copy the table points at is kept.
                    const auto* a = fw().memory().find(table);
                    ASSERT_NE(a, nullptr);
                    EXPECT_EQ(a->type, EfiACPIReclaimMemory);
                    // Rounds up to whole pages: 4097 bytes give (4097 + 4095) / 4096 = 2. An
                    // earlier copy still held would make the count too high.
                    EXPECT_EQ(live_pages(), (blobs.back().size() + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
                }
            }
            EXPECT_EQ(fw().configuration_table(EFI_DTB_TABLE_GUID), before);
            EXPECT_EQ(live_pages(), 0u);
        }
}

TEST_F(Devicetree, FixupsMayAskForMoreRoom)
{
    struct Case {
        const char* what;
        // Bytes the fix-up wants beyond the blob. 16 fit in the rest of the blob's single page, so
        // one call is enough; 8192 do not, so the first call is refused and a second follows with
        // a larger copy.
        UINTN extra;
        size_t calls;
    } cases[] = {
        {"the blob's pages suffice", 16, 1},
        {"two more pages", 2 * EFI_PAGE_SIZE, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fake for each case keeps the recorded calls apart. It hides the fixture's fw()
        // inside the loop, and BS and ST have to follow it.
        FakeFirmware fw;
        BS = fw.boot_services();
        ST = fw.system_table();
        auto& fixup = fw.module<fake_firmware::DtFixup>();
        fixup.install(c.extra, 0x1234);
        std::vector<uint8_t> b = blob("fix me");
        {
            // Must go out of scope while BS and ST still point at this fake, since the clean-up
            // works on its pages and table.
            devicetree_state state;
            ASSERT_EQ(devicetree_install_from_memory(&state, b.data(), b.size()), EFI_SUCCESS);
            ASSERT_EQ(fixup.calls().size(), c.calls);
            for (const auto& call : fixup.calls())
                EXPECT_EQ(call.flags, 3u);
            const auto& last = fixup.calls().back();
            EXPECT_EQ(last.status, EFI_SUCCESS);
            EXPECT_EQ(last.fdt, fw.configuration_table(EFI_DTB_TABLE_GUID));
            // The fix-up is told the size of the whole page run, not the blob's length, so it can
            // use the slack in the last page.
            EXPECT_EQ(last.buffer_size, state.pages * EFI_PAGE_SIZE);
            EXPECT_GE(last.buffer_size, b.size() + c.extra);
            if (c.calls == 2) {
                EXPECT_EQ(fixup.calls()[0].status, EFI_BUFFER_TOO_SMALL);
                EXPECT_EQ(fixup.calls()[0].buffer_size, EFI_PAGE_SIZE);
                EXPECT_NE(fixup.calls()[0].fdt, last.fdt);
                // The first run is given back once the copy has moved.
                EXPECT_EQ(fw.memory().find(fixup.calls()[0].fdt), nullptr);
            }
            // The blob as fixed up: boot_cpuid_phys stamped, the rest as it was.
            std::vector<uint8_t> want = b;
            // Devicetree header fields are big-endian: 0x1234 is stored as 00 00 12 34.
            test_fdt::put_be32(want, test_fdt::BOOT_CPUID, 0x1234);
            EXPECT_EQ(installed(fw, b.size()), want);
        }
        // There was no table before the install, so putting things back means removing the entry.
        EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), nullptr);
        // Back to the fixture's own tables before this case's fake is destroyed, or the globals
        // would dangle.
        ST = system_table();
        BS = boot_services();
    }
}

// A fix-up that asks for less room than the blob takes: the copy still gets all of it.
EFI_STATUS EFIAPI shrinking_fixup(EFI_DT_FIXUP_PROTOCOL*, VOID*, UINTN* BufferSize, UINT32)
{
    // Kept across calls: even-numbered calls refuse and odd ones succeed. One install uses up a
    // pair, so a repeated run starts with a refusal again.
    static int calls;
    if (calls++ % 2 == 0) {
        *BufferSize = 16;
        return EFI_BUFFER_TOO_SMALL;
    }
    return EFI_SUCCESS;
}

TEST_F(Devicetree, AFixupAskingForLessThanTheBlobGetsTheWholeCopy)
{
    EFI_DT_FIXUP_PROTOCOL fixup{EFI_DT_FIXUP_PROTOCOL_REVISION, shrinking_fixup};
    fw().protocols().add(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &fixup);
    // The model text alone fills three pages, so the blob needs at least four, while the 16 bytes
    // asked for would round up to just one.
    std::vector<uint8_t> b = blob(std::string(3 * EFI_PAGE_SIZE, 'z'));
    devicetree_state state;
    ASSERT_EQ(devicetree_install_from_memory(&state, b.data(), b.size()), EFI_SUCCESS);
    EXPECT_GE(state.pages * EFI_PAGE_SIZE, b.size());
    EXPECT_EQ(installed(fw(), b.size()), b);
}

// A failed install leaves the state and the table as they were: after it, the table still
// points at a live copy (or the firmware's own), and the clean-up puts the firmware's back.
TEST(DevicetreeSweep, FailuresLeaveTheTableOnLiveMemory)
{
    // Lives outside the lambdas because its address identifies the firmware's own table in every
    // run.
    std::vector<uint8_t> firmware_blob = blob("firmware");
    std::vector<std::vector<uint8_t>> blobs = {blob("first"), blob("second" + std::string(5000, 'y')), blob("third")};
    // There is no fixture here, so the globals are set for each fake, and the error count is
    // cleared to keep one run's errors out of the next.
    auto setup = [&](FakeFirmware& fw) {
        ST = fw.system_table();
        BS = fw.boot_services();
        RT = fw.runtime_services();
        log_error_count = 0;
        fw.install_configuration_table(EFI_DTB_TABLE_GUID, firmware_blob.data());
        // The slack in a blob's last page is less than a page, so one extra page never fits and an
        // install that reaches the fix-up has to go through the larger copy too.
        fw.module<fake_firmware::DtFixup>().install(EFI_PAGE_SIZE);
    };
    // point is null in the run where nothing is made to fail; only then must every install
    // succeed.
    auto flow = [&](FakeFirmware& fw, const fake_firmware::SweepPoint* point) {
        {
            devicetree_state state;
            // Follows what the table should hold. It starts as the firmware's blob, since a failed
            // first install has to leave that in place.
            std::vector<uint8_t> last = firmware_blob;
            for (const auto& b : blobs) {
                EFI_STATUS err = devicetree_install_from_memory(&state, b.data(), b.size());
                if (!point)
                    EXPECT_EQ(err, EFI_SUCCESS);
                // With a failure injected an install may still succeed, as the failure can hit
                // another install, so the returned status decides.
                if (err == EFI_SUCCESS)
                    last = b;
                void* table = fw.configuration_table(EFI_DTB_TABLE_GUID);
                ASSERT_NE(table, nullptr);
                // The firmware's blob sits in an ordinary vector that the fake's memory does not
                // know, so only copies are looked up.
                if (table != firmware_blob.data())
                    EXPECT_NE(fw.memory().find(table), nullptr) << "the table points at freed pages";
                // Fixed up or not, the installed blob is the last one that went in.
                EXPECT_EQ(memcmp(table, last.data(), test_fdt::BOOT_CPUID), 0);
            }
        }
        void* table = fw.configuration_table(EFI_DTB_TABLE_GUID);
        if (table != firmware_blob.data()) {
            // Only a refused restore keeps the copy, which the table still points at; take
            // it down here so that the sweep's checks see the rest.
            ASSERT_TRUE(point && point->service == "InstallConfigurationTable");
            const auto* copy = fw.memory().find(table);
            ASSERT_NE(copy, nullptr);
            // The table is switched back before the pages are freed, so it does not point at freed
            // memory in between.
            fw.install_configuration_table(EFI_DTB_TABLE_GUID, firmware_blob.data());
            fw.boot_services()->FreePages(copy->address, copy->size / EFI_PAGE_SIZE);
        }
    };
    fake_firmware::SweepOptions options;
    // Failures are injected only into these five services, which the install, fix-up and restore
    // go through.
    options.filter = [](const fake_firmware::Service& s) {
        std::string name = s.name;
        return name == "AllocatePages" || name == "FreePages" || name == "InstallConfigurationTable" ||
               name == "DtFixup.Fixup" || name == "LocateProtocol";
    };
    auto points = fake_firmware::sweep_failures(setup, flow, options);
    // Guards against an empty sweep: if the filter's names matched nothing, the flow's checks
    // would prove little.
    EXPECT_GT(points.size(), 10u);
    // The sweep's fakes are not there for later tests, so no pointer to them may stay behind.
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;
}

TEST_F(Devicetree, EmbeddedDtbautoBeforeDtb)
{
    auto dtb = blob("dtb"), dtbauto = blob("dtbauto");
    fw().images().set_self_image(test_pe::build({{".ovlan", {1}}, {".dtb", dtb}, {".dtbauto", dtbauto}}));
    EFI_LOADED_IMAGE_PROTOCOL* li = fw().images().self_loaded_image();
    auto image_of = [&](const std::vector<uint8_t>& b) {
        // Where the section lies in the loaded image.
        auto* base = static_cast<const uint8_t*>(li->ImageBase);
        // Steps by 0x1000, the alignment at which sections are searched for; the bound keeps
        // memcmp inside the image. A result of 0 means not found, as the image's headers lie
        // there.
        for (size_t off = 0; off + b.size() <= li->ImageSize; off += 0x1000)
            if (memcmp(base + off, b.data(), b.size()) == 0)
                return off;
        return size_t{0};
    };
    struct Case {
        const char* what;
        bool with_dtbauto;
        const std::vector<uint8_t>* want;
    } cases[] = {{"a chosen .dtbauto", true, &dtbauto}, {"no .dtbauto chosen", false, &dtb}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed entries stand for sections that were not chosen. The .dtb entry is filled in both
        // cases, so the first one shows that .dtbauto wins when both are present.
        pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
        sections[UNIFIED_SECTION_DTB] = {dtb.size(), image_of(dtb), dtb.size(), image_of(dtb)};
        if (c.with_dtbauto)
            sections[UNIFIED_SECTION_DTBAUTO] = {dtbauto.size(), image_of(dtbauto), dtbauto.size(), image_of(dtbauto)};
        {
            devicetree_state state;
            install_embedded_devicetree(&state, li, sections);
            EXPECT_EQ(installed(fw(), c.want->size()), *c.want);
        }
        EXPECT_EQ(fw().configuration_table(EFI_DTB_TABLE_GUID), nullptr);
    }

    // A failure is reported and the flow goes on.
    pe_section_vector sections[_UNIFIED_SECTION_MAX + 1] = {};
    sections[UNIFIED_SECTION_DTB] = {dtb.size(), image_of(dtb), dtb.size(), image_of(dtb)};
    // The call number counts from the fake's start and the loop above has already allocated, hence
    // the count so far plus one: after two calls, the third fails.
    fw().calls().fail("AllocatePages", fw().calls().count("AllocatePages") + 1, EFI_OUT_OF_RESOURCES);
    devicetree_state state;
    install_embedded_devicetree(&state, li, sections);
    EXPECT_NE(console().find("Error loading embedded devicetree, ignoring: Out of resources"), std::string::npos);
    // No pages recorded means the state's destructor has nothing to free.
    EXPECT_EQ(state.pages, 0u);
}

class DevicetreeAddons : public Devicetree {
protected:
    // Addons as the addon step collects them: pool names and pool blobs.
    void add(const std::u16string& name, const std::vector<uint8_t>& b)
    {
        // addons_ takes over the name and the blob and frees them, so it gets copies and the
        // caller's vector stays usable for comparison.
        void* copy = xmalloc(b.size());
        memcpy(copy, b.data(), b.size());
        addons_->append(str16_dup(name.c_str()), iovec{copy, b.size()});
    }
    // Freed before the fake checks for leaks.
    void TearDown() override
    {
        addons_.reset();
        Devicetree::TearDown();
    }
    // Held by pointer so that TearDown can destroy it early; a plain member would live until the
    // fixture's destructor, after the leak check.
    std::unique_ptr<NamedAddons> addons_ = std::make_unique<NamedAddons>();
};

TEST_F(DevicetreeAddons, EachMeasuredThenInstalledTheLastSeen)
{
    auto& tpm = fw().module<fake_firmware::Tpm>();
    tpm.install();
    auto one = blob("one"), two = blob("two");
    add(u"one.addon.efi", one);
    add(u"two.addon.efi", two);
    // Starts at a value that is neither outcome, so the check below proves it was written: 1 when
    // the measurements succeeded, 0 when one failed.
    int measured = -1;
    {
        devicetree_state state;
        install_addon_devicetrees(&state, addons_->data(), addons_->size(), &measured);
        EXPECT_EQ(installed(fw(), two.size()), two);
    }
    EXPECT_EQ(measured, 1);
    ASSERT_EQ(tpm.events().size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const auto& e = tpm.events()[i];
        EXPECT_EQ(e.index, PCR_KERNEL_PARAMETERS);
        EXPECT_EQ(e.event_type, 6u);  // EV_EVENT_TAG
        EXPECT_EQ(e.data, i == 0 ? one : two);
    }
    EXPECT_EQ(fw().configuration_table(EFI_DTB_TABLE_GUID), nullptr);
}

TEST_F(DevicetreeAddons, AFailedMeasurementInstallsNothingMore)
{
    auto& tpm = fw().module<fake_firmware::Tpm>();
    tpm.install();
    // Gives the restore a known pointer to return to, compared by address at the end.
    firmware_table();
    add(u"one.addon.efi", blob("one"));
    add(u"two.addon.efi", blob("two"));
    add(u"three.addon.efi", blob("three"));
    // The second measurement fails: the second and third are never installed.
    fw().calls().fail("Tcg2.HashLogExtendEvent", 2, EFI_DEVICE_ERROR);
    int measured = -1;
    {
        devicetree_state state;
        install_addon_devicetrees(&state, addons_->data(), addons_->size(), &measured);
        auto one = blob("one");
        // The first addon was measured and installed before the failure, so it stays until the
        // state goes out of scope.
        EXPECT_EQ(installed(fw(), one.size()), one);
    }
    // One failed measurement makes the result 0, even though the first succeeded.
    EXPECT_EQ(measured, 0);
    EXPECT_NE(console().find("Unable to extend PCR 12 with DTB addon 'two.addon.efi': Device error"),
              std::string::npos);
    EXPECT_EQ(fw().configuration_table(EFI_DTB_TABLE_GUID), original_.data());
}

TEST_F(DevicetreeAddons, OneThatCannotBeInstalledIsPassedOver)
{
    fw().module<fake_firmware::Tpm>().install();
    add(u"one.addon.efi", blob("one"));
    add(u"two.addon.efi", blob("two"));
    // Each addon's install makes one such call, so the second call belongs to two.addon.efi and
    // the first addon's copy stays in the table.
    fw().calls().fail("InstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES);
    int measured = -1;
    devicetree_state state;
    install_addon_devicetrees(&state, addons_->data(), addons_->size(), &measured);
    auto one = blob("one");
    EXPECT_EQ(installed(fw(), one.size()), one);
    EXPECT_NE(console().find("Error loading addon devicetree, ignoring: Out of resources"), std::string::npos);
    // Both measurements went through before the failed install, which does not change the result.
    EXPECT_EQ(measured, 1);
}

}  // namespace
